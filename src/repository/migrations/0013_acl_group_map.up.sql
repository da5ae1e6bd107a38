-- Which identity-server roles grant a Confluence group.

CREATE TABLE IF NOT EXISTS rag_acl_group_map (
    confluence_group TEXT PRIMARY KEY,
    roles            TEXT[] NOT NULL,
    updated_by       TEXT NOT NULL DEFAULT '',
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
