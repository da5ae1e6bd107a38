-- Who may read an uploaded document: its author, a team, or everyone.

ALTER TABLE rag_documents ADD COLUMN IF NOT EXISTS visibility VARCHAR(32) NOT NULL DEFAULT 'public';

CREATE INDEX IF NOT EXISTS idx_rag_documents_visibility ON rag_documents (visibility);
