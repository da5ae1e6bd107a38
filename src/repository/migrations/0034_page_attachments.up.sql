-- The files attached to Confluence pages are indexed as documents of their own, each under a
-- page id derived from its attachment id. This table ties each to its page: the attachment
-- takes the page's access list whenever that is written, is soft-deleted with the page, and
-- is never pruned on its own (a space listing names pages, not their files). The version is
-- the one last read, so an unchanged file is not downloaded again; `readable` is false when
-- that version could not be read (it is read again only at a new version or on a forced run).
CREATE TABLE IF NOT EXISTS rag_page_attachments (
    attachment_id TEXT PRIMARY KEY,
    page_id       TEXT NOT NULL,
    space_key     TEXT NOT NULL,
    file_name     TEXT NOT NULL,
    version       BIGINT NOT NULL,
    readable      BOOLEAN NOT NULL,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_page_attachments_page ON rag_page_attachments (page_id);
