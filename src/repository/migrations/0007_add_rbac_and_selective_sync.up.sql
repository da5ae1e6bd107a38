-- Role-based access to spaces, selective sync, and the roles of API-key users.

ALTER TABLE rag_spaces
    ADD COLUMN IF NOT EXISTS is_public     BOOLEAN NOT NULL DEFAULT true,
    ADD COLUMN IF NOT EXISTS allowed_roles TEXT[] NOT NULL DEFAULT '{}',
    ADD COLUMN IF NOT EXISTS root_page_id  TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS cql_filter    TEXT NOT NULL DEFAULT '';

ALTER TABLE rag_api_keys
    ADD COLUMN IF NOT EXISTS roles          TEXT[] NOT NULL DEFAULT '{}',
    ADD COLUMN IF NOT EXISTS user_enabled   BOOLEAN NOT NULL DEFAULT true,
    ADD COLUMN IF NOT EXISTS last_synced_at TIMESTAMPTZ DEFAULT NOW();
