-- Keyword matching as a disjunction of the question's lexemes, a vector branch
-- that skips chunks without an embedding, stable tie-breaks, and a count of
-- the fused result for pagination.

-- Each lexeme is quoted as a tsquery literal (backslashes and single quotes
-- doubled); a text without lexemes gives NULL.
CREATE OR REPLACE FUNCTION rag_or_tsquery(p_query_text TEXT) RETURNS tsquery
LANGUAGE sql IMMUTABLE AS $$
    SELECT string_agg(
               '''' || replace(replace(lex, '\', '\\'), '''', '''''') || '''',
               ' | ' ORDER BY lex
           )::tsquery
    FROM unnest(tsvector_to_array(to_tsvector('russian', COALESCE(p_query_text, '')))) AS lex
$$;

CREATE OR REPLACE FUNCTION rag_hybrid_search(
    p_query_embedding vector(768),
    p_query_text      TEXT,
    p_top_k           INT DEFAULT 50,
    p_rrf_k           INT DEFAULT 60,
    p_space_keys      TEXT[] DEFAULT NULL
) RETURNS TABLE (
    chunk_id     TEXT,
    page_id      TEXT,
    space_key    TEXT,
    title        TEXT,
    section      TEXT,
    breadcrumbs  TEXT,
    chunk_text   TEXT,
    url          TEXT,
    last_updated TIMESTAMPTZ,
    rrf_score    FLOAT
)
LANGUAGE plpgsql STABLE AS $$
#variable_conflict use_column
DECLARE
    v_tsq tsquery := rag_or_tsquery(p_query_text);
BEGIN
    RETURN QUERY
    WITH dense AS (
        SELECT x.id, ROW_NUMBER() OVER (ORDER BY x.dist) AS rnk
        FROM (
            SELECT c.id, (c.embedding <=> p_query_embedding) AS dist
            FROM rag_chunks c
            WHERE p_query_embedding IS NOT NULL
              AND c.embedding IS NOT NULL
              AND c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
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
            ORDER BY ts_rank_cd(c.tsv, v_tsq) DESC, c.id
            LIMIT p_top_k * 2
        ) x
    ),
    fused AS (
        SELECT COALESCE(d.id, s.id) AS id,
               COALESCE(1.0 / (p_rrf_k + d.rnk), 0.0)
             + COALESCE(1.0 / (p_rrf_k + s.rnk), 0.0) AS score
        FROM dense d
        FULL OUTER JOIN sparse s ON s.id = d.id
    )
    SELECT c.chunk_id, c.page_id, c.space_key, c.title, c.section, c.breadcrumbs,
           c.chunk_text, c.url, c.last_updated, f.score::FLOAT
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
    p_space_keys      TEXT[] DEFAULT NULL
) RETURNS BIGINT
LANGUAGE plpgsql STABLE AS $$
DECLARE
    v_tsq   tsquery := rag_or_tsquery(p_query_text);
    v_count BIGINT;
BEGIN
    WITH dense_ids AS (
        SELECT c.id
        FROM rag_chunks c
        WHERE p_query_embedding IS NOT NULL
          AND c.embedding IS NOT NULL
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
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
    )
    SELECT COUNT(*) INTO v_count
    FROM (SELECT id FROM dense_ids UNION SELECT id FROM sparse_ids) u;
    RETURN v_count;
END;
$$;
