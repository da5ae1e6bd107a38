-- Heaviest edges of a node first; the two-column indexes also serve plain
-- lookups by src or dst, so the single-column ones go.

CREATE INDEX IF NOT EXISTS idx_rag_graph_edges_src_weight ON rag_graph_edges (src, weight DESC);
CREATE INDEX IF NOT EXISTS idx_rag_graph_edges_dst_weight ON rag_graph_edges (dst, weight DESC);

DROP INDEX IF EXISTS idx_rag_graph_edges_src;
DROP INDEX IF EXISTS idx_rag_graph_edges_dst;
