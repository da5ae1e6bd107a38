-- A search limited to spaces, or to what a caller may read, gets its nearest
-- rows. The vector branches took a fixed number of the nearest rows of the
-- whole index and filtered them afterwards, so a small space or a reader of
-- few pages got a fraction of the rows that exist. They now apply the
-- deletion, space and visibility filters in the ordered scan itself
-- (rag_vector_nearest):
--
-- 1. The nearest rows as before: 2 x the rows asked for, filtered. When
--    enough pass (nothing filtered, or a filter most rows meet) they are the
--    answer, the same rows as before.
-- 2. Otherwise, when few rows can pass (the spaces hold at most
--    rag_vector_exact_rows() live chunks, or fewer than 1 in 20 of the
--    nearest rows passed), an exact scan over the rows that pass: cheaper
--    than walking the graph for them, and right.
-- 3. Otherwise an iterative index scan (hnsw.iterative_scan = relaxed_order)
--    with the filters in the same query as ORDER BY distance LIMIT n; its
--    rows are sorted again outside, since a relaxed scan may return them
--    slightly out of order. Should it end short (it stops after
--    hnsw.max_scan_tuples nodes), the exact scan follows.
--
-- Both branches test visibility as rag_page_visible does, written out as
-- NOT EXISTS so that the planner joins it: called from a function's
-- statements, rag_page_visible is not inlined (it holds a sub-select) and
-- costs a call per row: about 13 us a page where the exact scan lists the
-- readable pages, and a third of the time of an unfiltered search over
-- 40,000 chunks, spent on the keyword branch's matches.
--
-- The distance threshold is applied by the callers to the materialised
-- result, never inside the scan. The caller's hnsw settings are put back
-- afterwards. An engine without iterative scans (an older pgvector: the
-- setting does not exist) keeps step 1 alone.

CREATE OR REPLACE FUNCTION rag_vector_exact_rows() RETURNS INT
LANGUAGE sql IMMUTABLE AS $$
    SELECT 5000
$$;

-- The p_rows live chunks nearest to p_query_embedding by cosine distance in
-- p_space_keys (any space when NULL) that p_principals may read, nearest
-- first (ties by id).
CREATE OR REPLACE FUNCTION rag_vector_nearest(
    p_query_embedding vector,
    p_rows            INT,
    p_space_keys      TEXT[] DEFAULT NULL,
    p_principals      TEXT[] DEFAULT NULL
) RETURNS TABLE (id BIGINT, dist FLOAT)
-- What callers ask for (2 x top_k); the default estimate of 1000 rows made
-- the planner join the fused result to rag_chunks by a scan of the table.
LANGUAGE plpgsql STABLE ROWS 100 AS $$
#variable_conflict use_column
DECLARE
    v_ef        TEXT;
    v_iterative TEXT;
    v_readers   TEXT[] := COALESCE(p_principals, '{}'::TEXT[]);
    v_scanned   BIGINT;
    v_ids       BIGINT[];
    v_dists     FLOAT[];
    v_kept      INT;
    v_exact     BOOLEAN;
BEGIN
    IF p_query_embedding IS NULL OR COALESCE(p_rows, 0) < 1 THEN
        RETURN;
    END IF;
    -- The engine defines its settings when its library loads, which nothing
    -- may have done yet in this session (a vector read from a table calls
    -- none of its functions): until then they read as absent.
    PERFORM vector_dims(p_query_embedding);
    v_ef := current_setting('hnsw.ef_search', true);
    v_iterative := current_setting('hnsw.iterative_scan', true);
    PERFORM set_config('hnsw.ef_search', rag_vector_ef_search(p_rows * 2)::text, true);

    WITH raw AS MATERIALIZED (
        SELECT v.chunk_id, (v.embedding <=> p_query_embedding) AS dist
        FROM rag_vectors_active v
        ORDER BY v.embedding <=> p_query_embedding
        LIMIT p_rows * 2
    ),
    kept AS (
        SELECT c.id, r.dist
        FROM raw r
        JOIN rag_chunks c ON c.chunk_id = r.chunk_id
        WHERE c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND NOT EXISTS (SELECT 1 FROM rag_page_acl a
                          WHERE a.page_id = c.page_id AND NOT (a.principals && v_readers))
        ORDER BY r.dist, c.id
        LIMIT p_rows
    )
    SELECT (SELECT count(*) FROM raw),
           array_agg(k.id ORDER BY k.dist, k.id),
           array_agg(k.dist ORDER BY k.dist, k.id)
    INTO v_scanned, v_ids, v_dists
    FROM kept k;
    v_kept := COALESCE(cardinality(v_ids), 0);

    IF v_kept >= p_rows OR v_iterative IS NULL THEN
        PERFORM set_config('hnsw.ef_search', v_ef, true);
        RETURN QUERY SELECT u.id, u.dist FROM unnest(v_ids, v_dists) AS u(id, dist);
        RETURN;
    END IF;

    -- Few rows can pass: the index holds fewer than the scan could return
    -- (at most ef_search), the nearest rows show a filter few rows meet, or
    -- the spaces are small.
    v_exact := v_scanned < LEAST(p_rows * 2, rag_vector_ef_search(p_rows * 2))
        OR v_kept * 20 < v_scanned
        OR (p_space_keys IS NOT NULL AND (
                SELECT count(*) FROM (
                    SELECT 1 FROM rag_chunks c
                    WHERE c.space_key = ANY (p_space_keys) AND c.is_deleted = FALSE
                    LIMIT rag_vector_exact_rows() + 1
                ) s
            ) <= rag_vector_exact_rows());

    IF NOT v_exact THEN
        PERFORM set_config('hnsw.iterative_scan', 'relaxed_order', true);
        WITH nearest AS MATERIALIZED (
            SELECT c.id, (v.embedding <=> p_query_embedding)::FLOAT AS dist
            FROM rag_vectors_active v
            JOIN rag_chunks c ON c.chunk_id = v.chunk_id
            WHERE c.is_deleted = FALSE
              AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
              AND NOT EXISTS (SELECT 1 FROM rag_page_acl a
                              WHERE a.page_id = c.page_id AND NOT (a.principals && v_readers))
            ORDER BY v.embedding <=> p_query_embedding
            LIMIT p_rows
        )
        SELECT array_agg(n.id ORDER BY n.dist, n.id), array_agg(n.dist ORDER BY n.dist, n.id)
        INTO v_ids, v_dists
        FROM nearest n;
        PERFORM set_config('hnsw.iterative_scan', v_iterative, true);
        IF COALESCE(cardinality(v_ids), 0) >= p_rows THEN
            PERFORM set_config('hnsw.ef_search', v_ef, true);
            RETURN QUERY SELECT u.id, u.dist FROM unnest(v_ids, v_dists) AS u(id, dist);
            RETURN;
        END IF;
        -- The scan ended short (at hnsw.max_scan_tuples): the exact scan.
    END IF;
    PERFORM set_config('hnsw.ef_search', v_ef, true);

    IF p_space_keys IS NOT NULL THEN
        -- The spaces' chunks through their index.
        RETURN QUERY
        WITH passing AS MATERIALIZED (
            SELECT c.id, (v.embedding <=> p_query_embedding)::FLOAT AS dist
            FROM rag_chunks c
            JOIN rag_vectors_active v ON v.chunk_id = c.chunk_id
            WHERE c.space_key = ANY (p_space_keys)
              AND c.is_deleted = FALSE
              AND NOT EXISTS (SELECT 1 FROM rag_page_acl a
                              WHERE a.page_id = c.page_id AND NOT (a.principals && v_readers))
        )
        SELECT p.id, p.dist FROM passing p ORDER BY p.dist, p.id LIMIT p_rows;
    ELSE
        -- The readable pages first (from the page index alone), then their chunks.
        RETURN QUERY
        WITH readable AS MATERIALIZED (
            SELECT p.page_id
            FROM (SELECT DISTINCT c.page_id FROM rag_chunks c WHERE c.is_deleted = FALSE) p
            WHERE NOT EXISTS (SELECT 1 FROM rag_page_acl a
                              WHERE a.page_id = p.page_id AND NOT (a.principals && v_readers))
        ),
        passing AS MATERIALIZED (
            SELECT c.id, (v.embedding <=> p_query_embedding)::FLOAT AS dist
            FROM readable r
            JOIN rag_chunks c ON c.page_id = r.page_id AND c.is_deleted = FALSE
            JOIN rag_vectors_active v ON v.chunk_id = c.chunk_id
        )
        SELECT p.id, p.dist FROM passing p ORDER BY p.dist, p.id LIMIT p_rows;
    END IF;
END;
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
    v_readers  TEXT[] := COALESCE(p_principals, '{}'::TEXT[]);
BEGIN
    RETURN QUERY
    WITH nearest AS MATERIALIZED (
        SELECT n.id, n.dist
        FROM rag_vector_nearest(p_query_embedding, p_top_k * 2, p_space_keys, p_principals) n
    ),
    dense AS (
        SELECT n.id, n.dist, ROW_NUMBER() OVER (ORDER BY n.dist, n.id) AS rnk
        FROM nearest n
        WHERE n.dist <= v_max_dist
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
              AND NOT EXISTS (SELECT 1 FROM rag_page_acl a
                              WHERE a.page_id = c.page_id AND NOT (a.principals && v_readers))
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
    v_tsq      tsquery := rag_or_tsquery(p_query_text);
    v_max_dist FLOAT := rag_search_max_distance();
    v_readers  TEXT[] := COALESCE(p_principals, '{}'::TEXT[]);
    v_count    BIGINT;
BEGIN
    WITH nearest AS MATERIALIZED (
        SELECT n.id, n.dist
        FROM rag_vector_nearest(p_query_embedding, p_dense_window, p_space_keys, p_principals) n
    ),
    dense_ids AS (
        SELECT n.id FROM nearest n WHERE n.dist <= v_max_dist
    ),
    sparse_ids AS (
        SELECT c.id
        FROM rag_chunks c
        WHERE v_tsq IS NOT NULL
          AND c.tsv @@ v_tsq
          AND c.is_deleted = FALSE
          AND (p_space_keys IS NULL OR c.space_key = ANY (p_space_keys))
          AND NOT EXISTS (SELECT 1 FROM rag_page_acl a
                          WHERE a.page_id = c.page_id AND NOT (a.principals && v_readers))
        ORDER BY ts_rank_cd(c.tsv, v_tsq) DESC, c.id
        LIMIT p_dense_window
    )
    SELECT COUNT(*) INTO v_count
    FROM (SELECT id FROM dense_ids UNION SELECT id FROM sparse_ids) u;
    RETURN v_count;
END;
$$;
