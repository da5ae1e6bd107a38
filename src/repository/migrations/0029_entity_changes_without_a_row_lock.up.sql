-- The change counter of the entity dictionary without the one row that every writer of
-- rag_entities queued on. Each statement that changes entities adds a row to
-- rag_entities_changes, and the count is the sum of the rows a reader sees: the rows of
-- committed transactions only. So the count moves exactly when a change becomes visible,
-- whatever order the writers commit in, and a change that is rolled back never moves it (a
-- sequence would move at once, and a reader could keep the old dictionary under the new
-- count for good).
--
-- To keep the table a few rows long, a writer folds the committed rows that no other writer
-- is folding into its own row, keeping their sum (SKIP LOCKED: it never waits). A writer at
-- REPEATABLE READ or SERIALIZABLE only adds its row: folding rows changed since its snapshot
-- would fail its transaction.
--
-- The one-row table rag_entities_version goes; its count goes on in the new table.

CREATE TABLE IF NOT EXISTS rag_entities_changes (
    id      BIGSERIAL PRIMARY KEY,
    changes BIGINT NOT NULL CHECK (changes > 0)
);

-- The count goes on from where the old counter stood: a reader that kept a dictionary under
-- a count must never meet that count again for another dictionary.
DO $$
BEGIN
    IF to_regclass('rag_entities_version') IS NOT NULL THEN
        INSERT INTO rag_entities_changes (changes)
        SELECT version FROM rag_entities_version WHERE version > 0;
        DROP TABLE rag_entities_version;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION rag_entities_note_change() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('transaction_isolation') = 'read committed' THEN
        WITH folded AS (
            DELETE FROM rag_entities_changes
            WHERE id IN (SELECT id FROM rag_entities_changes FOR UPDATE SKIP LOCKED)
            RETURNING changes
        )
        INSERT INTO rag_entities_changes (changes) SELECT COALESCE(sum(changes), 0) + 1 FROM folded;
    ELSE
        INSERT INTO rag_entities_changes (changes) VALUES (1);
    END IF;
END
$$;

-- The statement triggers of 0028 stay; their functions now note the change.
CREATE OR REPLACE FUNCTION rag_entities_count_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM changed_rows) THEN
        PERFORM rag_entities_note_change();
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION rag_entities_count_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM rag_entities_note_change();
    RETURN NULL;
END
$$;
