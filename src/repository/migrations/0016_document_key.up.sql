-- A stable key for uploaded documents and the hash of their content.

ALTER TABLE rag_documents ADD COLUMN IF NOT EXISTS doc_key TEXT;
ALTER TABLE rag_documents ADD COLUMN IF NOT EXISTS content_hash TEXT;
