-- Two vector slots so that a new embedding model can be indexed beside the
-- active one and swapped in at once; searches read the active slot.

CREATE TABLE IF NOT EXISTS rag_vectors_active (
    chunk_id  TEXT PRIMARY KEY,
    embedding vector(768) NOT NULL
);

INSERT INTO rag_vectors_active (chunk_id, embedding)
SELECT c.chunk_id, c.embedding
FROM rag_chunks c
WHERE c.embedding IS NOT NULL AND c.is_deleted = FALSE
ON CONFLICT (chunk_id) DO UPDATE SET embedding = EXCLUDED.embedding;

CREATE INDEX IF NOT EXISTS idx_rag_vectors_active_embedding ON rag_vectors_active
    USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);

CREATE TABLE IF NOT EXISTS rag_vectors_shadow (
    chunk_id  TEXT PRIMARY KEY,
    embedding vector(768) NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_rag_vectors_shadow_embedding ON rag_vectors_shadow
    USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);

INSERT INTO rag_settings (key, value, description) VALUES
    ('embedding_active_slot',       'active',                  'Активный слот векторов: active или shadow'),
    ('embedding_active_model',      'nomic-embed-text-v2-moe', 'Название активной модели эмбеддингов'),
    ('embedding_active_dimensions', '768',                     'Размерность активной модели эмбеддингов'),
    ('embedding_shadow_model',      '',                        'Название модели в теневом слоте'),
    ('embedding_shadow_dimensions', '0',                       'Размерность модели в теневом слоте'),
    ('embedding_reindex_status',    'idle',                    'Статус фоновой переиндексации: idle, building, ready, failed'),
    ('embedding_reindex_error',     '',                        'Текст ошибки последней переиндексации')
ON CONFLICT (key) DO NOTHING;

DROP FUNCTION IF EXISTS rag_hybrid_search(vector(768), TEXT, INT, INT, TEXT[], TEXT[]);
DROP FUNCTION IF EXISTS rag_hybrid_search(vector, TEXT, INT, INT, TEXT[], TEXT[]);
DROP FUNCTION IF EXISTS rag_hybrid_search_count(vector(768), TEXT, INT, TEXT[], TEXT[]);
DROP FUNCTION IF EXISTS rag_hybrid_search_count(vector, TEXT, INT, TEXT[], TEXT[]);

CREATE OR REPLACE FUNCTION rag_hybrid_search(
    p_query_embedding vector,
    p_query_text      TEXT,
    p_top_k           INT DEFAULT 50,
    p_rrf_k           INT DEFAULT 60,
    p_space_keys      TEXT[] DEFAULT NULL,
    p_principals      TEXT[] DEFAULT NULL
) RETURNS TABLE (
    chunk_id          TEXT,
    page_id           TEXT,
    space_key         TEXT,
    title             TEXT,
    section           TEXT,
    breadcrumbs       TEXT,
    chunk_text        TEXT,
    url               TEXT,
    last_updated      TIMESTAMPTZ,
    rrf_score         FLOAT,
    restricted        BOOLEAN,
    keyword_match     BOOLEAN,
    semantic_distance FLOAT
)
LANGUAGE plpgsql STABLE AS $$
#variable_conflict use_column
DECLARE
    v_tsq      tsquery := rag_or_tsquery(p_query_text);
    v_max_dist FLOAT := rag_search_max_distance();
BEGIN
    RETURN QUERY
    WITH dense AS (
        SELECT x.id, x.dist, ROW_NUMBER() OVER (ORDER BY x.dist) AS rnk
        FROM (
            SELECT c.id, (v.embedding <=> p_query_embedding) AS dist
            FROM rag_vectors_active v
            JOIN rag_chunks c ON c.chunk_id = v.chunk_id
            WHERE p_query_embedding IS NOT NULL
              AND c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND rag_page_visible(c.page_id, p_principals)
              AND (v.embedding <=> p_query_embedding) <= v_max_dist
            ORDER BY v.embedding <=> p_query_embedding
            LIMIT p_top_k * 2
        ) x
    ),
    sparse AS (
        SELECT x.id, ROW_NUMBER() OVER (ORDER BY x.rank DESC, x.id) AS rnk
        FROM (
            SELECT c.id, ts_rank_cd(c.tsv, v_tsq) AS rank
            FROM rag_chunks c
            WHERE v_tsq IS NOT NULL
              AND c.tsv @@ v_tsq
              AND c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND rag_page_visible(c.page_id, p_principals)
            ORDER BY ts_rank_cd(c.tsv, v_tsq) DESC, c.id
            LIMIT p_top_k * 2
        ) x
    ),
    fused AS (
        SELECT COALESCE(d.id, s.id) AS id,
               COALESCE(1.0 / (p_rrf_k + d.rnk), 0.0)
             + COALESCE(1.0 / (p_rrf_k + s.rnk), 0.0) AS score,
               (s.id IS NOT NULL) AS kw,
               d.dist AS dist
        FROM dense d
        FULL OUTER JOIN sparse s ON s.id = d.id
    )
    SELECT c.chunk_id, c.page_id, c.space_key, c.title, c.section, c.breadcrumbs,
           c.chunk_text, c.url, c.last_updated, f.score::FLOAT,
           EXISTS (SELECT 1 FROM rag_page_acl a WHERE a.page_id = c.page_id),
           f.kw,
           f.dist::FLOAT
    FROM fused f
    JOIN rag_chunks c ON c.id = f.id
    ORDER BY f.score DESC, c.id
    LIMIT p_top_k;
END;
$$;

CREATE OR REPLACE FUNCTION rag_hybrid_search_count(
    p_query_embedding vector,
    p_query_text      TEXT,
    p_dense_window    INT,
    p_space_keys      TEXT[] DEFAULT NULL,
    p_principals      TEXT[] DEFAULT NULL
) RETURNS BIGINT
LANGUAGE plpgsql STABLE AS $$
DECLARE
    v_tsq   tsquery := rag_or_tsquery(p_query_text);
    v_count BIGINT;
BEGIN
    WITH dense_ids AS (
        SELECT c.id
        FROM rag_vectors_active v
        JOIN rag_chunks c ON c.chunk_id = v.chunk_id
        WHERE p_query_embedding IS NOT NULL
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND rag_page_visible(c.page_id, p_principals)
        ORDER BY v.embedding <=> p_query_embedding
        LIMIT p_dense_window
    ),
    sparse_ids AS (
        SELECT c.id
        FROM rag_chunks c
        WHERE v_tsq IS NOT NULL
          AND c.tsv @@ v_tsq
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND rag_page_visible(c.page_id, p_principals)
        ORDER BY ts_rank_cd(c.tsv, v_tsq) DESC, c.id
        LIMIT p_dense_window
    )
    SELECT COUNT(*) INTO v_count
    FROM (SELECT id FROM dense_ids UNION SELECT id FROM sparse_ids) u;
    RETURN v_count;
END;
$$;
