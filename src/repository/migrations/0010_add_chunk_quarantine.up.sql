-- Chunks withheld from the index because they look like prompt injection.

CREATE TABLE IF NOT EXISTS rag_chunk_quarantine (
    chunk_id     TEXT PRIMARY KEY,
    page_id      TEXT NOT NULL,
    space_key    TEXT NOT NULL DEFAULT '',
    title        TEXT NOT NULL DEFAULT '',
    url          TEXT NOT NULL DEFAULT '',
    chunk_text   TEXT NOT NULL,
    reason       TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    detected_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    released     BOOLEAN NOT NULL DEFAULT FALSE
);

CREATE INDEX IF NOT EXISTS idx_rag_chunk_quarantine_detected ON rag_chunk_quarantine (detected_at DESC);
