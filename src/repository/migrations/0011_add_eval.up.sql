-- Retrieval evaluation: reference questions and run reports.

CREATE SEQUENCE IF NOT EXISTS rag_eval_cases_id_seq;

CREATE TABLE IF NOT EXISTS rag_eval_cases (
    id                VARCHAR(64) PRIMARY KEY,
    question          TEXT NOT NULL,
    expected_page_ids TEXT[] NOT NULL DEFAULT '{}',
    space_keys        TEXT[] NOT NULL DEFAULT '{}',
    source            VARCHAR(64) NOT NULL DEFAULT 'manual',
    created_at        TIMESTAMPTZ DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS rag_eval_runs (
    id         BIGSERIAL PRIMARY KEY,
    mode       VARCHAR(32) NOT NULL,
    report     JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rag_eval_runs_created ON rag_eval_runs (created_at DESC);
