-- Users who asked to be told when a page or document they asked about changes.

CREATE TABLE IF NOT EXISTS rag_page_subscriptions (
    id               BIGSERIAL PRIMARY KEY,
    user_id          VARCHAR(128) NOT NULL,
    user_email       VARCHAR(256) NOT NULL,
    page_id          TEXT NOT NULL,
    space_key        TEXT NOT NULL,
    created_at       TIMESTAMPTZ DEFAULT NOW(),
    last_notified_at TIMESTAMPTZ,
    UNIQUE (user_id, page_id)
);

CREATE INDEX IF NOT EXISTS idx_rag_page_subscriptions_page ON rag_page_subscriptions (page_id);
CREATE INDEX IF NOT EXISTS idx_rag_page_subscriptions_user ON rag_page_subscriptions (user_id);
