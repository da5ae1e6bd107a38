-- A change counter of the entity dictionary. A program that keeps a dictionary read asks
-- this one-row table before each use, instead of trusting its read for a while: an entity
-- disabled, approved, edited, added or removed by anyone moves the counter in the same
-- transaction, so the change and the new count become visible together.

CREATE TABLE IF NOT EXISTS rag_entities_version (
    id      BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (id),
    version BIGINT NOT NULL DEFAULT 0
);
INSERT INTO rag_entities_version (id, version) VALUES (TRUE, 0) ON CONFLICT (id) DO NOTHING;

-- Statement triggers with the changed rows: a statement that changes none (an insert whose
-- rows all exist already) leaves the counter, and its row lock, alone.
CREATE OR REPLACE FUNCTION rag_entities_count_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM changed_rows) THEN
        UPDATE rag_entities_version SET version = version + 1;
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION rag_entities_count_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE rag_entities_version SET version = version + 1;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS rag_entities_count_insert ON rag_entities;
CREATE TRIGGER rag_entities_count_insert AFTER INSERT ON rag_entities
    REFERENCING NEW TABLE AS changed_rows FOR EACH STATEMENT EXECUTE FUNCTION rag_entities_count_change();
DROP TRIGGER IF EXISTS rag_entities_count_update ON rag_entities;
CREATE TRIGGER rag_entities_count_update AFTER UPDATE ON rag_entities
    REFERENCING NEW TABLE AS changed_rows FOR EACH STATEMENT EXECUTE FUNCTION rag_entities_count_change();
DROP TRIGGER IF EXISTS rag_entities_count_delete ON rag_entities;
CREATE TRIGGER rag_entities_count_delete AFTER DELETE ON rag_entities
    REFERENCING OLD TABLE AS changed_rows FOR EACH STATEMENT EXECUTE FUNCTION rag_entities_count_change();
DROP TRIGGER IF EXISTS rag_entities_count_truncate ON rag_entities;
CREATE TRIGGER rag_entities_count_truncate AFTER TRUNCATE ON rag_entities
    FOR EACH STATEMENT EXECUTE FUNCTION rag_entities_count_truncate();
