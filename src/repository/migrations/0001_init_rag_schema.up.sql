-- Core index schema: extensions, the chunk table with its full-text trigger,
-- the first hybrid search and the per-space poll state.

CREATE EXTENSION IF NOT EXISTS vector;
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE EXTENSION IF NOT EXISTS btree_gin;

CREATE TABLE IF NOT EXISTS rag_chunks (
    id           BIGSERIAL PRIMARY KEY,
    chunk_id     TEXT UNIQUE NOT NULL,
    page_id      TEXT NOT NULL,
    space_key    TEXT NOT NULL,
    title        TEXT NOT NULL,
    section      TEXT,
    breadcrumbs  TEXT,
    chunk_text   TEXT NOT NULL,
    embedding    vector(768),
    tsv          tsvector,
    url          TEXT NOT NULL,
    version      INT DEFAULT 1,
    last_updated TIMESTAMPTZ NOT NULL,
    token_count  INT NOT NULL,
    chunk_index  INT NOT NULL,
    total_chunks INT NOT NULL,
    content_type TEXT DEFAULT 'text',
    is_deleted   BOOLEAN DEFAULT FALSE,
    deleted_at   TIMESTAMPTZ,
    created_at   TIMESTAMPTZ DEFAULT NOW(),
    updated_at   TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_chunks_embedding ON rag_chunks
    USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);
CREATE INDEX IF NOT EXISTS idx_rag_chunks_tsv ON rag_chunks USING gin (tsv);
CREATE INDEX IF NOT EXISTS idx_rag_chunks_lookup ON rag_chunks (space_key, is_deleted, last_updated DESC);
CREATE INDEX IF NOT EXISTS idx_rag_chunks_page ON rag_chunks (page_id) WHERE is_deleted = FALSE;

-- The full-text vector is always recomputed from the row itself; the section
-- heading is indexed in the Russian configuration only.
CREATE OR REPLACE FUNCTION rag_chunks_tsv_update() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    NEW.tsv :=
        setweight(to_tsvector('russian', COALESCE(NEW.title, '')), 'A') ||
        setweight(to_tsvector('russian', COALESCE(NEW.section, '')), 'B') ||
        setweight(to_tsvector('russian', COALESCE(NEW.chunk_text, '')), 'C') ||
        setweight(to_tsvector('english', COALESCE(NEW.title, '')), 'A') ||
        setweight(to_tsvector('english', COALESCE(NEW.chunk_text, '')), 'C');
    RETURN NEW;
END;
$$;

DROP TRIGGER IF EXISTS trg_rag_chunks_tsv ON rag_chunks;
CREATE TRIGGER trg_rag_chunks_tsv
    BEFORE INSERT OR UPDATE ON rag_chunks
    FOR EACH ROW EXECUTE FUNCTION rag_chunks_tsv_update();

-- Hybrid search, first form: reciprocal rank fusion of the nearest chunk
-- embeddings and a conjunctive keyword query.
CREATE OR REPLACE FUNCTION rag_hybrid_search(
    p_query_embedding vector(768),
    p_query_text      TEXT,
    p_top_k           INT DEFAULT 50,
    p_rrf_k           INT DEFAULT 60,
    p_space_keys      TEXT[] DEFAULT NULL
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
    rrf_score    FLOAT
)
LANGUAGE plpgsql STABLE AS $$
#variable_conflict use_column
BEGIN
    RETURN QUERY
    WITH dense AS (
        SELECT x.id, ROW_NUMBER() OVER (ORDER BY x.dist) AS rnk
        FROM (
            SELECT c.id, (c.embedding <=> p_query_embedding) AS dist
            FROM rag_chunks c
            WHERE c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
            ORDER BY c.embedding <=> p_query_embedding
            LIMIT p_top_k * 2
        ) x
    ),
    sparse AS (
        SELECT x.id, ROW_NUMBER() OVER (ORDER BY x.rank DESC) AS rnk
        FROM (
            SELECT c.id, ts_rank_cd(c.tsv, plainto_tsquery('russian', p_query_text)) AS rank
            FROM rag_chunks c
            WHERE c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND c.tsv @@ plainto_tsquery('russian', p_query_text)
            ORDER BY ts_rank_cd(c.tsv, plainto_tsquery('russian', p_query_text)) DESC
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
           c.chunk_text, c.url, c.last_updated, f.score::FLOAT
    FROM fused f
    JOIN rag_chunks c ON c.id = f.id
    ORDER BY f.score DESC
    LIMIT p_top_k;
END;
$$;

CREATE TABLE IF NOT EXISTS rag_sync_state (
    space_key    TEXT PRIMARY KEY,
    last_poll_at TIMESTAMPTZ NOT NULL,
    pages_synced BIGINT DEFAULT 0,
    errors_count BIGINT DEFAULT 0,
    updated_at   TIMESTAMPTZ DEFAULT NOW()
);
