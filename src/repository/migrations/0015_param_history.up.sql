-- Who changed which setting, and the previous values.

CREATE TABLE IF NOT EXISTS rag_param_history (
    id         BIGSERIAL PRIMARY KEY,
    key        TEXT NOT NULL,
    old_value  TEXT,
    new_value  TEXT NOT NULL,
    changed_by TEXT NOT NULL DEFAULT '',
    changed_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_param_history_key ON rag_param_history (key, changed_at DESC);
