-- What a run needs to know about a space to redo only what changed since:
--   acl_refreshed_at  when its read restrictions were last re-read as a whole: they can
--                     change without the page version, so a run re-reads them once this is
--                     older than acl_refresh_interval (NULL: never);
--   graph_inputs      the entity dictionary and extractor list every page's graph edges were
--                     last built from, as of the last clean full run: an unchanged page is
--                     linked again only when these changed since.
CREATE TABLE IF NOT EXISTS rag_space_freshness (
    space_key         TEXT PRIMARY KEY,
    acl_refreshed_at  TIMESTAMPTZ,
    pages_listed      BIGINT NOT NULL DEFAULT 0,
    acls_changed      BIGINT NOT NULL DEFAULT 0,
    pages_pruned      BIGINT NOT NULL DEFAULT 0,
    graph_inputs      TEXT NOT NULL DEFAULT '',
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- A complete listing of a space removes the stored pages it no longer returns, but never more
-- than this share of the space in one run: a listing that comes back nearly empty is a fault
-- of the wiki or of its permissions, not a mass deletion.
INSERT INTO rag_settings (key, value, description) VALUES
    ('sync_prune_max_share', '0.5', 'Наибольшая доля страниц пространства, удаляемая из индекса за один запуск, если Confluence их больше не возвращает (0–1)')
ON CONFLICT (key) DO NOTHING;
