-- Chat sessions and their messages.

CREATE TABLE IF NOT EXISTS rag_chat_sessions (
    id         VARCHAR(64) PRIMARY KEY,
    user_id    VARCHAR(128) NOT NULL,
    title      TEXT NOT NULL,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_chat_sessions_user ON rag_chat_sessions (user_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS rag_chat_messages (
    id         BIGSERIAL PRIMARY KEY,
    session_id VARCHAR(64) NOT NULL REFERENCES rag_chat_sessions (id) ON DELETE CASCADE,
    role       VARCHAR(16) NOT NULL,
    content    TEXT NOT NULL,
    sources    JSONB DEFAULT '[]'::jsonb,
    metrics    JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_chat_messages_session ON rag_chat_messages (session_id, created_at ASC);
