-- Administrative actions.

CREATE TABLE IF NOT EXISTS rag_audit_log (
    id         SERIAL PRIMARY KEY,
    user_id    VARCHAR(128) NOT NULL,
    action     VARCHAR(64) NOT NULL,
    target     VARCHAR(256),
    details    TEXT,
    ip_address VARCHAR(64),
    created_at TIMESTAMP WITH TIME ZONE DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_audit_log_created_at ON rag_audit_log (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_rag_audit_log_user_id ON rag_audit_log (user_id);
