-- Page read restrictions in levels, the visibility test, and searches that
-- return only pages the caller may read.

CREATE TABLE IF NOT EXISTS rag_page_acl (
    page_id    TEXT NOT NULL,
    level      INT NOT NULL,
    principals TEXT[] NOT NULL,
    updated_at TIMESTAMPTZ DEFAULT NOW(),
    PRIMARY KEY (page_id, level)
);

-- Visible when no level of the page lacks one of the caller's principals;
-- a NULL principal list holds nothing.
CREATE OR REPLACE FUNCTION rag_page_visible(p_page_id TEXT, p_principals TEXT[]) RETURNS BOOLEAN
LANGUAGE sql STABLE AS $$
    SELECT NOT EXISTS (
        SELECT 1
        FROM rag_page_acl a
        WHERE a.page_id = p_page_id
          AND NOT (a.principals && COALESCE(p_principals, '{}'::TEXT[]))
    )
$$;

DROP FUNCTION IF EXISTS rag_hybrid_search(vector, TEXT, INT, INT, TEXT[]);
DROP FUNCTION IF EXISTS rag_hybrid_search_count(vector, TEXT, INT, TEXT[]);
-- A later form with the same arguments returns more columns; drop it so that
-- this file also runs over a newer schema.
DROP FUNCTION IF EXISTS rag_hybrid_search(vector, TEXT, INT, INT, TEXT[], TEXT[]);

CREATE OR REPLACE FUNCTION rag_hybrid_search(
    p_query_embedding vector(768),
    p_query_text      TEXT,
    p_top_k           INT DEFAULT 50,
    p_rrf_k           INT DEFAULT 60,
    p_space_keys      TEXT[] DEFAULT NULL,
    p_principals      TEXT[] DEFAULT NULL
) RETURNS TABLE (
    chunk_id     TEXT,
    page_id      TEXT,
    space_key    TEXT,
    title        TEXT,
    section      TEXT,
    breadcrumbs  TEXT,
    chunk_text   TEXT,
    url          TEXT,
    last_updated TIMESTAMPTZ,
    rrf_score    FLOAT,
    restricted   BOOLEAN
)
LANGUAGE plpgsql STABLE AS $$
#variable_conflict use_column
DECLARE
    v_tsq tsquery := rag_or_tsquery(p_query_text);
BEGIN
    RETURN QUERY
    WITH dense AS (
        SELECT x.id, ROW_NUMBER() OVER (ORDER BY x.dist) AS rnk
        FROM (
            SELECT c.id, (c.embedding <=> p_query_embedding) AS dist
            FROM rag_chunks c
            WHERE p_query_embedding IS NOT NULL
              AND c.embedding IS NOT NULL
              AND c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND rag_page_visible(c.page_id, p_principals)
            ORDER BY c.embedding <=> p_query_embedding
            LIMIT p_top_k * 2
        ) x
    ),
    sparse AS (
        SELECT x.id, ROW_NUMBER() OVER (ORDER BY x.rank DESC, x.id) AS rnk
        FROM (
            SELECT c.id, ts_rank_cd(c.tsv, v_tsq) AS rank
            FROM rag_chunks c
            WHERE v_tsq IS NOT NULL
              AND c.tsv @@ v_tsq
              AND c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND rag_page_visible(c.page_id, p_principals)
            ORDER BY ts_rank_cd(c.tsv, v_tsq) DESC, c.id
            LIMIT p_top_k * 2
        ) x
    ),
    fused AS (
        SELECT COALESCE(d.id, s.id) AS id,
               COALESCE(1.0 / (p_rrf_k + d.rnk), 0.0)
             + COALESCE(1.0 / (p_rrf_k + s.rnk), 0.0) AS score
        FROM dense d
        FULL OUTER JOIN sparse s ON s.id = d.id
    )
    SELECT c.chunk_id, c.page_id, c.space_key, c.title, c.section, c.breadcrumbs,
           c.chunk_text, c.url, c.last_updated, f.score::FLOAT,
           EXISTS (SELECT 1 FROM rag_page_acl a WHERE a.page_id = c.page_id)
    FROM fused f
    JOIN rag_chunks c ON c.id = f.id
    ORDER BY f.score DESC, c.id
    LIMIT p_top_k;
END;
$$;

CREATE OR REPLACE FUNCTION rag_hybrid_search_count(
    p_query_embedding vector(768),
    p_query_text      TEXT,
    p_dense_window    INT,
    p_space_keys      TEXT[] DEFAULT NULL,
    p_principals      TEXT[] DEFAULT NULL
) RETURNS BIGINT
LANGUAGE plpgsql STABLE AS $$
DECLARE
    v_tsq   tsquery := rag_or_tsquery(p_query_text);
    v_count BIGINT;
BEGIN
    WITH dense_ids AS (
        SELECT c.id
        FROM rag_chunks c
        WHERE p_query_embedding IS NOT NULL
          AND c.embedding IS NOT NULL
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND rag_page_visible(c.page_id, p_principals)
        ORDER BY c.embedding <=> p_query_embedding
        LIMIT p_dense_window
    ),
    sparse_ids AS (
        SELECT c.id
        FROM rag_chunks c
        WHERE v_tsq IS NOT NULL
          AND c.tsv @@ v_tsq
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND rag_page_visible(c.page_id, p_principals)
    )
    SELECT COUNT(*) INTO v_count
    FROM (SELECT id FROM dense_ids UNION SELECT id FROM sparse_ids) u;
    RETURN v_count;
END;
$$;

INSERT INTO rag_settings (key, value, description) VALUES
    ('acl_refresh_interval', '1h', 'Период повторного чтения ограничений просмотра страниц Confluence (например: 30m, 1h, 6h)')
ON CONFLICT (key) DO NOTHING;
