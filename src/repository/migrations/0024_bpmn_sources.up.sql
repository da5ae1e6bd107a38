-- BPMN process definitions committed as snapshots, with their raw XML and
-- provenance.

CREATE TABLE IF NOT EXISTS rag_bpmn_sources (
    page_id    TEXT PRIMARY KEY CHECK (btrim(page_id) <> ''),
    source_id  TEXT NOT NULL CHECK (btrim(source_id) <> ''),
    space_key  TEXT NOT NULL CHECK (btrim(space_key) <> ''),
    identity   TEXT NOT NULL CHECK (btrim(identity) <> ''),
    xml_hash   TEXT NOT NULL CHECK (btrim(xml_hash) <> ''),
    xml        TEXT NOT NULL CHECK (btrim(xml) <> ''),
    title      TEXT NOT NULL,
    url        TEXT NOT NULL,
    version    INT NOT NULL CHECK (version > 0),
    metadata   JSONB NOT NULL DEFAULT '{}'::JSONB CHECK (jsonb_typeof(metadata) = 'object'),
    is_deleted BOOLEAN NOT NULL DEFAULT FALSE,
    deleted_at TIMESTAMPTZ,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (source_id, identity)
);

CREATE INDEX IF NOT EXISTS idx_rag_bpmn_sources_source ON rag_bpmn_sources (source_id);
