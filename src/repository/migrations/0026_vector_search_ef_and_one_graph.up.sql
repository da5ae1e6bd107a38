-- The vector branches get the nearest rows they ask for. An HNSW index scan
-- returns at most hnsw.ef_search rows (40 by default), so a branch that asks
-- for more got fewer, silently. Each search now raises the setting for its
-- own scan to the rows it asks for (never below the current value, at most
-- the engine's limit of 1000) and puts the caller's value back afterwards;
-- an error rolls the change back with the (sub)transaction.
--
-- The HNSW index on rag_chunks.embedding goes: searches read the active
-- vector slot (rag_vectors_active), so the index only doubled the graph work
-- of every chunk write. The column and its values stay.

DROP INDEX IF EXISTS idx_rag_chunks_embedding;

CREATE OR REPLACE FUNCTION rag_vector_ef_search(p_rows INT) RETURNS INT
LANGUAGE sql STABLE AS $$
    SELECT GREATEST(
        COALESCE(current_setting('hnsw.ef_search', true)::INT, 40),
        LEAST(GREATEST(COALESCE(p_rows, 0), 1), 1000)
    )
$$;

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
    v_ef       TEXT := current_setting('hnsw.ef_search', true);
BEGIN
    PERFORM set_config('hnsw.ef_search', rag_vector_ef_search(p_top_k * 4)::text, true);
    RETURN QUERY
    WITH raw_dense AS (
        SELECT v.chunk_id, (v.embedding <=> p_query_embedding) AS dist
        FROM rag_vectors_active v
        WHERE p_query_embedding IS NOT NULL
        ORDER BY v.embedding <=> p_query_embedding
        LIMIT p_top_k * 4
    ),
    dense AS (
        SELECT x.id, x.dist, ROW_NUMBER() OVER (ORDER BY x.dist, x.id) AS rnk
        FROM (
            SELECT c.id, r.dist
            FROM raw_dense r
            JOIN rag_chunks c ON c.chunk_id = r.chunk_id
            WHERE c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND rag_page_visible(c.page_id, p_principals)
              AND r.dist <= v_max_dist
            ORDER BY r.dist, c.id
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
    PERFORM set_config('hnsw.ef_search', v_ef, true);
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
    v_tsq      tsquery := rag_or_tsquery(p_query_text);
    v_max_dist FLOAT := rag_search_max_distance();
    v_count    BIGINT;
    v_ef       TEXT := current_setting('hnsw.ef_search', true);
BEGIN
    PERFORM set_config('hnsw.ef_search', rag_vector_ef_search(p_dense_window * 2)::text, true);
    WITH raw_dense AS (
        SELECT v.chunk_id, (v.embedding <=> p_query_embedding) AS dist
        FROM rag_vectors_active v
        WHERE p_query_embedding IS NOT NULL
        ORDER BY v.embedding <=> p_query_embedding
        LIMIT p_dense_window * 2
    ),
    dense_ids AS (
        SELECT c.id
        FROM raw_dense r
        JOIN rag_chunks c ON c.chunk_id = r.chunk_id
        WHERE c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND rag_page_visible(c.page_id, p_principals)
          AND r.dist <= v_max_dist
        ORDER BY r.dist, c.id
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
    PERFORM set_config('hnsw.ef_search', v_ef, true);
    RETURN v_count;
END;
$$;
