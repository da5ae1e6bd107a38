-- API keys (only their hashes are stored) and uploaded documents.

CREATE TABLE IF NOT EXISTS rag_api_keys (
    id           BIGSERIAL PRIMARY KEY,
    name         VARCHAR(128) NOT NULL,
    key_hash     VARCHAR(64) UNIQUE NOT NULL,
    prefix       VARCHAR(16) NOT NULL,
    user_id      VARCHAR(128) NOT NULL,
    role         VARCHAR(32) NOT NULL DEFAULT 'read_write',
    expires_at   TIMESTAMPTZ,
    last_used_at TIMESTAMPTZ,
    is_revoked   BOOLEAN NOT NULL DEFAULT FALSE,
    revoked_at   TIMESTAMPTZ,
    created_at   TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_api_keys_hash ON rag_api_keys (key_hash) WHERE is_revoked = FALSE;

CREATE TABLE IF NOT EXISTS rag_documents (
    id            VARCHAR(64) PRIMARY KEY,
    file_name     TEXT NOT NULL,
    file_type     VARCHAR(32) NOT NULL,
    file_size     BIGINT NOT NULL,
    space_key     VARCHAR(32) NOT NULL DEFAULT 'CUSTOM',
    user_id       VARCHAR(128) NOT NULL,
    status        VARCHAR(32) NOT NULL DEFAULT 'indexed',
    error_message TEXT,
    chunks_count  INT NOT NULL DEFAULT 0,
    created_at    TIMESTAMPTZ DEFAULT NOW(),
    updated_at    TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_documents_space ON rag_documents (space_key, created_at DESC);
