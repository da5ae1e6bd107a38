-- When an administrator released a quarantined chunk. An incremental run lists only pages
-- whose version changed, so a release would otherwise wait for a full run: instead the next
-- run also processes every page of its space with a chunk released since the space's last
-- poll. The trigger keeps the time whoever flips the flag; releases made before this
-- migration count as made now, so that they take effect at the next run as well.
ALTER TABLE rag_chunk_quarantine ADD COLUMN IF NOT EXISTS released_at TIMESTAMPTZ;
UPDATE rag_chunk_quarantine SET released_at = NOW() WHERE released AND released_at IS NULL;

CREATE OR REPLACE FUNCTION rag_chunk_quarantine_release_time() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.released AND (TG_OP = 'INSERT' OR NOT OLD.released) THEN
        NEW.released_at := NOW();
    ELSIF NOT NEW.released THEN
        NEW.released_at := NULL;
    END IF;
    RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS rag_chunk_quarantine_release_time ON rag_chunk_quarantine;
CREATE TRIGGER rag_chunk_quarantine_release_time BEFORE INSERT OR UPDATE OF released ON rag_chunk_quarantine
    FOR EACH ROW EXECUTE FUNCTION rag_chunk_quarantine_release_time();

CREATE INDEX IF NOT EXISTS idx_rag_chunk_quarantine_released ON rag_chunk_quarantine (space_key, released_at)
    WHERE released;

-- A fingerprint of everything a page's graph edges were last built from: its source and
-- chunks, the entity dictionary's change counter, the extractor list and the pages that the
-- titles its links name resolve to. Written with the edges, in their transaction; a page
-- whose fingerprint is unchanged is not linked again ('' when none is known).
ALTER TABLE rag_page_sources ADD COLUMN IF NOT EXISTS graph_inputs TEXT NOT NULL DEFAULT '';

-- Title links resolve through the title node of a page source (as graph edges name it).
CREATE INDEX IF NOT EXISTS idx_rag_page_sources_title_node
    ON rag_page_sources (('ptitle:' || space_key || '/' || lower(btrim(title))));
