-- Knowledge graph: stored page sources for rebuilds, the entity dictionary
-- and the edges.

CREATE TABLE IF NOT EXISTS rag_page_sources (
    page_id      TEXT PRIMARY KEY,
    space_key    TEXT NOT NULL,
    title        TEXT NOT NULL,
    format       TEXT NOT NULL,
    body         TEXT NOT NULL,
    doc_key      TEXT,
    breadcrumbs  TEXT,
    ancestor_ids TEXT[] NOT NULL DEFAULT '{}',
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_page_sources_space ON rag_page_sources (space_key);

CREATE TABLE IF NOT EXISTS rag_entities (
    entity_key    TEXT PRIMARY KEY,
    kind          TEXT NOT NULL DEFAULT 'service',
    aliases       TEXT[] NOT NULL DEFAULT '{}',
    origin        TEXT NOT NULL DEFAULT 'admin',
    review_status TEXT NOT NULL DEFAULT 'approved',
    enabled       BOOLEAN NOT NULL DEFAULT TRUE,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS rag_graph_edges (
    id                BIGSERIAL PRIMARY KEY,
    page_id           TEXT NOT NULL,
    src               TEXT NOT NULL,
    dst               TEXT NOT NULL,
    rel               TEXT NOT NULL,
    extractor         TEXT NOT NULL,
    label             TEXT,
    evidence_chunk_id TEXT NOT NULL,
    weight            REAL NOT NULL DEFAULT 1,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_graph_edges_src ON rag_graph_edges (src);
CREATE INDEX IF NOT EXISTS idx_rag_graph_edges_dst ON rag_graph_edges (dst);
CREATE INDEX IF NOT EXISTS idx_rag_graph_edges_page ON rag_graph_edges (page_id);
CREATE INDEX IF NOT EXISTS idx_rag_graph_edges_evidence ON rag_graph_edges (evidence_chunk_id);
