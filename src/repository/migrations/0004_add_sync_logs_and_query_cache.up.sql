-- One row per sync run, and the answer cache of the question-answering server.

CREATE TABLE IF NOT EXISTS rag_sync_logs (
    id            BIGSERIAL PRIMARY KEY,
    space_key     VARCHAR(32),
    trigger_type  VARCHAR(32) NOT NULL,
    status        VARCHAR(32) NOT NULL,
    pages_synced  INT DEFAULT 0,
    chunks_total  INT DEFAULT 0,
    errors_count  INT DEFAULT 0,
    error_message TEXT,
    duration_ms   BIGINT DEFAULT 0,
    created_at    TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_sync_logs_created ON rag_sync_logs (created_at DESC);

CREATE TABLE IF NOT EXISTS rag_query_cache (
    id         BIGSERIAL PRIMARY KEY,
    query_hash VARCHAR(64) UNIQUE NOT NULL,
    query_text TEXT NOT NULL,
    space_keys TEXT[],
    answer     TEXT NOT NULL,
    sources    JSONB DEFAULT '[]'::jsonb,
    hit_count  INT DEFAULT 1,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_query_cache_lookup ON rag_query_cache (query_hash, expires_at);
