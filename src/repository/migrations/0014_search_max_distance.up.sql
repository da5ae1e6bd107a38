-- A cosine-distance threshold for the vector branch, read from the settings,
-- and the search result tells which branch found each chunk.

INSERT INTO rag_settings (key, value, description) VALUES
    ('search_max_distance', '0.72', 'Максимальное косинусное расстояние для смыслового поиска (0–2; меньше — строже, 0 — без порога)')
ON CONFLICT (key) DO NOTHING;

-- The setting as a number when it is a plain positive decimal; anything else
-- (absent, not a number, zero) gives 2.0, the largest cosine distance, which
-- disables the threshold. The value is compared as numeric and kept inside the
-- range of FLOAT so that an over-long number cannot make the conversion fail.
CREATE OR REPLACE FUNCTION rag_search_max_distance() RETURNS FLOAT
LANGUAGE sql STABLE AS $$
    SELECT COALESCE(
        (SELECT CASE
                    WHEN s.value ~ '^\s*[0-9]*\.?[0-9]+\s*$' THEN
                        CASE
                            WHEN s.value::numeric > 0 THEN
                                LEAST(GREATEST(s.value::numeric, 1e-300), 1e300)::FLOAT
                        END
                END
         FROM rag_settings s
         WHERE s.key = 'search_max_distance'),
        2.0::FLOAT
    )
$$;

DROP FUNCTION IF EXISTS rag_hybrid_search(vector, TEXT, INT, INT, TEXT[], TEXT[]);

CREATE OR REPLACE FUNCTION rag_hybrid_search(
    p_query_embedding vector(768),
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
            SELECT c.id, (c.embedding <=> p_query_embedding) AS dist
            FROM rag_chunks c
            WHERE p_query_embedding IS NOT NULL
              AND c.embedding IS NOT NULL
              AND c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND rag_page_visible(c.page_id, p_principals)
              AND (c.embedding <=> p_query_embedding) <= v_max_dist
            ORDER BY c.embedding <=> p_query_embedding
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
    p_query_embedding vector(768),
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
BEGIN
    WITH dense_ids AS (
        SELECT c.id
        FROM rag_chunks c
        WHERE p_query_embedding IS NOT NULL
          AND c.embedding IS NOT NULL
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND rag_page_visible(c.page_id, p_principals)
          AND (c.embedding <=> p_query_embedding) <= v_max_dist
        ORDER BY c.embedding <=> p_query_embedding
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
    )
    SELECT COUNT(*) INTO v_count
    FROM (SELECT id FROM dense_ids UNION SELECT id FROM sparse_ids) u;
    RETURN v_count;
END;
$$;
