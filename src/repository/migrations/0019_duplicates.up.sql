-- Near-duplicate detection: MinHash signatures, duplicate clusters and their
-- members, and pairs marked as not duplicates.

CREATE TABLE IF NOT EXISTS rag_chunk_minhash (
    chunk_id   TEXT PRIMARY KEY REFERENCES rag_chunks (chunk_id) ON DELETE CASCADE,
    signature  BIGINT[] NOT NULL,
    bands      TEXT[] NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_chunk_minhash_bands ON rag_chunk_minhash USING gin (bands);

CREATE TABLE IF NOT EXISTS rag_dup_clusters (
    id                 BIGSERIAL PRIMARY KEY,
    canonical_chunk_id TEXT REFERENCES rag_chunks (chunk_id) ON DELETE SET NULL,
    status             TEXT NOT NULL DEFAULT 'auto',
    created_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_dup_clusters_status ON rag_dup_clusters (status);
CREATE INDEX IF NOT EXISTS idx_rag_dup_clusters_canonical ON rag_dup_clusters (canonical_chunk_id);

CREATE TABLE IF NOT EXISTS rag_dup_members (
    cluster_id   BIGINT NOT NULL REFERENCES rag_dup_clusters (id) ON DELETE CASCADE,
    chunk_id     TEXT NOT NULL REFERENCES rag_chunks (chunk_id) ON DELETE CASCADE,
    similarity   REAL NOT NULL DEFAULT 1.0,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (cluster_id, chunk_id)
);

CREATE INDEX IF NOT EXISTS idx_rag_dup_members_chunk ON rag_dup_members (chunk_id);

CREATE TABLE IF NOT EXISTS rag_dup_pairs_ignored (
    chunk_a    TEXT NOT NULL,
    chunk_b    TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (chunk_a, chunk_b)
);
