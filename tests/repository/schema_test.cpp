// The schema as the migration files build it: file-by-file application, the trigger, the
// foreign keys and checks, and the stored search and visibility functions.

#include <cmath>

#include "repository/migrations_data.h"
#include "repository/migrations_internal.h"
#include "support/repo_fixture.h"
#include "support/testdb.h"

namespace lorewell::repository {
namespace {

using testing::TestDatabase;

// A 768-dimension vector literal with weights at the given positions.
std::string Vec(std::initializer_list<std::pair<int, float>> parts) {
  // Positions index v directly and must lie in 0 to 767. Vec({{0, 1}}) gives
  // "[1.000000,0.000000,...]", as std::to_string writes six decimals.
  std::vector<float> v(768, 0.0f);
  for (auto [i, w] : parts) v[i] = w;
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// Returns the first cell, an empty string when there are no rows, or "error: " and the message. A
// failed statement therefore shows its cause in the comparison instead of crashing the test.
std::string first(pg::Conn& c, const std::string& sql) {
  auto r = c.Exec(Ctx(), sql);
  if (!r) return "error: " + r.error().message();
  return r->Count() ? std::string(r->Text(0, 0)) : "";
}

// Applies the files one by one to an empty database. Right after each file, the same file runs
// again over its own objects; the search functions never exist in two overloads (a call with
// the defaults would be ambiguous); and the result columns grow as the history says.
TEST(MigrationFiles, FileByFileEachFileRunsAgainOverItself) {
  LOREWELL_REQUIRE_DB();
  TestDatabase db("fbf");
  ASSERT_TRUE(db.ok()) << db.error();
  auto conn = pg::Conn::Connect(Ctx(), db.url());
  ASSERT_TRUE(conn) << conn.error().message();
  pg::Conn& c = **conn;
  // The test calls applyMigration directly, so it creates the table that records the versions
  // itself.
  ASSERT_TRUE(
      c.Exec(Ctx(), "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT now())"));

  // Output columns of rag_hybrid_search after the named file.
  const std::map<std::string, int> columns = {
      {"0001_init_rag_schema", 10},     {"0008_fix_hybrid_search", 10},     {"0009_add_page_acl", 11},
      {"0014_search_max_distance", 13}, {"0022_blue_green_embeddings", 13}, {"0025_fix_hybrid_search_and_dedup", 13}};
  for (const auto& m : EmbeddedMigrations()) {
    // Cuts the last seven characters off the file name, which leaves a version in the form used as
    // keys in columns.
    std::string version(m.name.substr(0, m.name.size() - 7));
    // The INSERT ends in RETURNING '', so success yields an empty string while a failure yields
    // the error text.
    if (version == "0022_blue_green_embeddings") {
      // Live chunks with and without an embedding and a soft-deleted one, before the vector
      // table exists: the file copies exactly the live embeddings.
      ASSERT_EQ(first(c,
                      "INSERT INTO rag_chunks (chunk_id, page_id, space_key, title, chunk_text, url, last_updated, "
                      "token_count, chunk_index, total_chunks, embedding, is_deleted) VALUES "
                      "('a-001', 'a', 'DOC', 't', 'x', 'u', NOW(), 1, 1, 1, '" +
                          Vec({{0, 1}}) +
                          "', FALSE), "
                          "('b-001', 'b', 'DOC', 't', 'x', 'u', NOW(), 1, 1, 1, NULL, FALSE), "
                          "('c-001', 'c', 'DOC', 't', 'x', 'u', NOW(), 1, 1, 1, '" +
                          Vec({{1, 1}}) +
                          "', TRUE) "
                          "RETURNING ''"),
                "");
    }
    auto st = applyMigration(Ctx(), c, version, m.sql);
    ASSERT_TRUE(st) << version << ": " << st.error().message();
    // The second run goes around applyMigration, so no version row is added. The newline before
    // the semicolon matters if a file ends in a line comment, which would otherwise swallow the
    // COMMIT.
    auto again = c.ExecScript(Ctx(), "BEGIN;\n" + std::string(m.sql) + "\n;COMMIT;");
    ASSERT_TRUE(again) << version << " again: " << again.error().message();

    // The comparison gives f for no function as well as for one, so it also holds for the files
    // before the function exists.
    EXPECT_EQ(first(c, "SELECT count(*) > 1 FROM pg_proc WHERE proname = 'rag_hybrid_search'"), "f") << version;
    EXPECT_EQ(first(c, "SELECT count(*) > 1 FROM pg_proc WHERE proname = 'rag_hybrid_search_count'"), "f") << version;
    // proargmodes marks a column of RETURNS TABLE with t, so counting those entries gives the
    // number of result columns. Versions outside the map are not checked for this.
    if (auto it = columns.find(version); it != columns.end()) {
      EXPECT_EQ(first(c,
                      "SELECT count(*) FROM pg_proc p, unnest(p.proargmodes) m WHERE p.proname = "
                      "'rag_hybrid_search' AND m = 't'"),
                std::to_string(it->second))
          << version;
    }
    // Checked after the second run, so a copy that added rows again or failed on existing ones
    // would show. b-001 has no embedding and c-001 is deleted, which leaves a-001.
    if (version == "0022_blue_green_embeddings") {
      EXPECT_EQ(first(c, "SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM rag_vectors_active"), "a-001");
      EXPECT_EQ(first(c, "SELECT count(*) FROM rag_vectors_shadow"), "0");
    }
  }
  // One row for each file: applyMigration recorded it once and the rerun added nothing.
  EXPECT_EQ(first(c, "SELECT count(*) FROM schema_migrations"), std::to_string(EmbeddedMigrations().size()));
  // The final forms take a plain vector first, so any dimension reaches the search.
  EXPECT_EQ(first(c, "SELECT pg_get_function_identity_arguments('rag_hybrid_search'::regproc)"),
            "p_query_embedding vector, p_query_text text, p_top_k integer, p_rrf_k integer, p_space_keys text[], "
            "p_principals text[]");
}

class Schema : public RepoTest {
 protected:
  // For statements that must succeed. A failure is recorded without stopping the test and gives an
  // empty Rows, so callers check Count() before reading a cell.
  pg::Rows Rows(const std::string& sql, const std::vector<pg::Param>& params = {}) {
    auto r = repo_->pool().Exec(Ctx(), sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : pg::Rows();
  }
  // For statements that may be refused: returns the error message, or an empty string when the
  // statement went through.
  std::string Fails(const std::string& sql) {
    auto r = repo_->pool().Exec(Ctx(), sql);
    return r ? "" : r.error().message();
  }
};

TEST_F(Schema, TriggerRecomputesTheTextVectorOnEveryWrite) {
  auto c = MakeChunk("40", 1);
  c.Title = "Kubernetes";
  c.Section = "Отпуск";
  c.ChunkText = "compensation";
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "40", {c}));
  // Weights: title A (both configurations), section B (Russian only), text C.
  EXPECT_EQ(Q("SELECT tsv @@ 'kubernet:A'::tsquery AND tsv @@ 'отпуск:B'::tsquery AND tsv @@ 'compens:C'::tsquery "
              "FROM rag_chunks"),
            "t");
  // A title-only update recomputes it as well.
  ASSERT_EQ(Q("UPDATE rag_chunks SET title = 'Платежи' RETURNING 1"), "1");
  // Joins two answers in one string: the new title is found and the old one is gone.
  EXPECT_EQ(Q("SELECT (tsv @@ 'платеж:A'::tsquery)::text || (tsv @@ 'kubernet'::tsquery)::text FROM rag_chunks"),
            "truefalse");
  // An explicit tsv is overwritten too.
  ASSERT_EQ(Q("UPDATE rag_chunks SET tsv = to_tsvector('simple', 'junk') RETURNING 1"), "1");
  // The order is reversed here: the hand-written junk is absent and the title's lexeme is still
  // there.
  EXPECT_EQ(Q("SELECT (tsv @@ 'junk'::tsquery)::text || (tsv @@ 'платеж'::tsquery)::text FROM rag_chunks"),
            "falsetrue");
}

TEST_F(Schema, ForeignKeysCascadeOnDeleteButNotOnSoftDelete) {
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "50", {MakeChunk("50", 1), MakeChunk("50", 2)}));
  ASSERT_EQ(
      Q("INSERT INTO rag_chunk_minhash (chunk_id, signature, bands) VALUES ('50-001', '{1,2}', '{0:1}') RETURNING 1"),
      "1");
  std::string cluster = Q("INSERT INTO rag_dup_clusters (canonical_chunk_id) VALUES ('50-001') RETURNING id");
  ASSERT_EQ(Q("INSERT INTO rag_dup_members (cluster_id, chunk_id) VALUES (" + cluster + ", '50-001'), (" + cluster +
              ", '50-002') RETURNING 1"),
            "1");
  // Builds a string of signatures, members and canonical chunk, such as 1/2/50-001. The coalesce
  // is needed because joining with an SQL null would make the whole string null.
  const std::string state =
      "SELECT (SELECT count(*) FROM rag_chunk_minhash) || '/' || (SELECT count(*) FROM rag_dup_members) || '/' || "
      "coalesce((SELECT canonical_chunk_id FROM rag_dup_clusters), 'null')";
  ASSERT_TRUE(repo_->SoftDeletePage(Ctx(), "50"));
  // A soft delete keeps the chunk rows, so no foreign key acts and nothing changes.
  EXPECT_EQ(Q(state), "1/2/50-001");
  // Storing the page without 50-001 deletes that row outright.
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "50", {MakeChunk("50", 2)}));
  // The signature and one member went with 50-001, while the cluster stays with its canonical
  // chunk set to null. The member for 50-002 survives only because ReplacePageChunks keeps that
  // chunk's row; deleting and inserting it again would have cascaded.
  EXPECT_EQ(Q(state), "0/1/null");
  ASSERT_EQ(Q("DELETE FROM rag_dup_clusters RETURNING 1"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_dup_members"), "0");

  ASSERT_EQ(Q("INSERT INTO rag_chat_sessions (id, user_id, title) VALUES ('s1', 'u', 't') RETURNING 1"), "1");
  ASSERT_EQ(Q("INSERT INTO rag_chat_messages (session_id, role, content) VALUES ('s1', 'user', 'hi') RETURNING 1"),
            "1");
  ASSERT_EQ(Q("DELETE FROM rag_chat_sessions RETURNING 1"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chat_messages"), "0");

  const std::string sub =
      "INSERT INTO rag_page_subscriptions (user_id, user_email, page_id, space_key) VALUES ('u', 'u@x', 'p', 'DOC')";
  EXPECT_EQ(Fails(sub), "");
  // The same INSERT runs a second time, and 23505 is PostgreSQL's code for a unique violation.
  EXPECT_NE(Fails(sub).find("23505"), std::string::npos);
}

TEST_F(Schema, BPMNSourceChecks) {
  // Varies the three checked columns and keeps the rest valid, so a refusal comes from the value
  // under test. The arguments are pasted into the SQL and must not contain single quotes.
  auto insert = [&](const std::string& xml, const std::string& version, const std::string& metadata) {
    return Fails(
        "INSERT INTO rag_bpmn_sources (page_id, source_id, space_key, identity, xml_hash, xml, title, url, "
        "version, metadata) VALUES ('p', 's', 'BP', 'i', 'h', '" +
        xml + "', 't', 'u', " + version + ", '" + metadata + "')");
  };
  // 23514 is the code for a check violation. An array and the JSON value null are both valid JSON,
  // but metadata has to be an object.
  EXPECT_NE(insert("<x/>", "1", "[]").find("23514"), std::string::npos);
  EXPECT_NE(insert("<x/>", "1", "null").find("23514"), std::string::npos);
  // Text made of blanks alone counts as empty XML.
  EXPECT_NE(insert("  ", "1", "{}").find("23514"), std::string::npos);
  EXPECT_NE(insert("<x/>", "0", "{}").find("23514"), std::string::npos);
  // The row reuses the page and source of the refused ones, which works because those left nothing
  // behind.
  EXPECT_EQ(insert("<x/>", "1", "{}"), "");
}

TEST_F(Schema, PageVisible) {
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "one", {{"group:a"}}));
  // The inner lists are alternatives and the outer list joins them with AND: page two needs
  // group:a and also user:b or group:c. Page none below has one empty inner list, which nobody can
  // satisfy.
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "two", {{"group:a"}, {"user:b", "group:c"}}));
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "none", {{}}));
  struct Case {
    const char* page;
    const char* principals;  // SQL expression
    const char* want;
  } cases[] = {
      {"open", "NULL", "t"},       {"open", "'{}'", "t"},
      {"one", "NULL", "f"},        {"one", "'{}'", "f"},
      {"one", "'{group:a}'", "t"}, {"one", "'{user:x,group:a}'", "t"},
      {"two", "'{group:a}'", "f"}, {"two", "'{group:a,user:b}'", "t"},
      {"two", "'{group:c}'", "f"}, {"none", "'{group:a,user:b}'", "f"},
  };
  // The principals are pasted in as SQL so that a case can pass NULL as well as an array. Page
  // open was given no ACL and is visible even then.
  for (const auto& c : cases)
    EXPECT_EQ(Q(std::string("SELECT rag_page_visible('") + c.page + "', " + c.principals + "::text[])"), c.want)
        << c.page << " " << c.principals;
}

TEST_F(Schema, OrTsquery) {
  // Null, empty text and stop words alone all give null, so callers have one value that means no
  // keyword query.
  EXPECT_EQ(Q("SELECT rag_or_tsquery(NULL) IS NULL"), "t");
  EXPECT_EQ(Q("SELECT rag_or_tsquery('') IS NULL"), "t");
  EXPECT_EQ(Q("SELECT rag_or_tsquery('и в на') IS NULL"), "t");
  // The words are stemmed and joined with OR, so a chunk matching either one is found.
  EXPECT_EQ(Q("SELECT rag_or_tsquery('отпуск платежи')::text"), "'отпуск' | 'платеж'");
  // Quotes, backslashes and query operators in the text still give a valid query.
  for (const char* text : {"O'Reilly", "it's a \\ test \\'", "a:b|c&d !e (f) <-> 'g'' ''", "x.y/p'q:*"}) {
    // The text goes as a parameter, so its quotes and backslashes reach the function unchanged.
    auto r = Rows("SELECT rag_or_tsquery($1) IS NOT NULL", {pg::Param::Text(text)});
    EXPECT_EQ(r.Count() ? std::string(r.Text(0, 0)) : "", "t") << text;
  }
  // A name with an apostrophe can be found by the part after it.
  EXPECT_EQ(Q("SELECT to_tsvector('russian', 'O''Reilly книга') @@ rag_or_tsquery('Reilly')"), "t");
}

TEST_F(Schema, SearchMaxDistance) {
  EXPECT_EQ(Q("SELECT rag_search_max_distance()"), "0.72");
  // A limit of 2 means no limit, as cosine distance does not exceed 2. Zero, negative numbers,
  // words and exponent notation fall back to it, while plain decimals are used as they are, with
  // blanks around them ignored and values above 2 not cut.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"0", "2"},       {"-0.5", "2"}, {"text", "2"},    {"", "2"},      {"1e-3", "2"},
               {" 0.5 ", "0.5"}, {".5", "0.5"}, {"1.25", "1.25"}, {"0.000", "2"}, {"7", "7"}};
  for (const auto& c : cases) {
    Rows("UPDATE rag_settings SET value = $1 WHERE key = 'search_max_distance'", {pg::Param::Text(c.value)});
    EXPECT_EQ(Q("SELECT rag_search_max_distance()"), c.want) << "'" << c.value << "'";
  }
  // A value too long for a float does not make the searches fail.
  Rows("UPDATE rag_settings SET value = $1 WHERE key = 'search_max_distance'",
       {pg::Param::Text(std::string(400, '9'))});
  // 400 nines exceed the range of a double, where a plain cast would raise an error in the middle
  // of a search.
  EXPECT_EQ(Q("SELECT rag_search_max_distance() > 2"), "t");
  Rows("DELETE FROM rag_settings WHERE key = 'search_max_distance'");
  // A missing row counts as no limit too, not as the seeded 0.72.
  EXPECT_EQ(Q("SELECT rag_search_max_distance()"), "2");
}

// One row of rag_hybrid_search. distance stays empty when the SQL value is null, as it is in a
// search without a vector.
struct Hit {
  std::string chunk;
  double score;
  bool restricted, keyword;
  std::optional<double> distance;
};

// Stores a small set of pages whose vectors lie on the first two axes, so distances can be worked
// out by hand, and wraps the SQL functions for the tests below.
class Search : public Schema {
 protected:
  void SetUp() override {
    Schema::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before repo_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // p1: open, two chunks; p2: restricted to group:a; p3: soft-deleted with its vector row
    // put back by hand; p4: another space.
    add("p1", 1, "Отпуск сотрудника оформляется заранее", {{0, 1}});
    // At a right angle to the first chunk's vector, hence at distance 1 from it.
    add("p1", 2, "Пайплайн сборки образов", {{1, 1}});
    add("p2", 1, "Отпуск по уходу", {{0, 1}});
    add("p3", 1, "Отпуск удалён", {{0, 1}});
    add("p4", 1, "Отпуск в другом пространстве", {{0, 1}, {1, 1}}, "TECH");
    ASSERT_TRUE(repo_->SetPageACL(Ctx(), "p2", {{"group:a"}}));
    // Read before the soft delete, because the vector row is gone afterwards. Once it is back,
    // only the deleted mark on the chunk can keep p3 out of the results.
    std::string vec3 = Q("SELECT embedding::text FROM rag_vectors_active WHERE chunk_id = 'p3-001'");
    ASSERT_TRUE(repo_->SoftDeletePage(Ctx(), "p3"));
    Rows("INSERT INTO rag_vectors_active (chunk_id, embedding) VALUES ('p3-001', $1::vector)", {pg::Param::Text(vec3)});
    ids_["p1-001"] = Q("SELECT id FROM rag_chunks WHERE chunk_id = 'p1-001'");
  }
  // ReplacePageChunks stores a whole page and removes chunks it is not given. pending_ therefore
  // collects the chunks of a page and sends them all again; otherwise adding p1-002 would delete
  // p1-001.
  void add(const std::string& page, int pos, const std::string& text, std::initializer_list<std::pair<int, float>> v,
           const std::string& space = "DOC") {
    auto c = MakeChunk(page, pos, false);
    c.ChunkText = text;
    c.SpaceKey = space;
    std::vector<float> e(768, 0.0f);
    for (auto [i, w] : v) e[i] = w;
    c.Embedding = e;
    pending_[page].push_back(c);
    ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), page, pending_[page]));
  }
  // An empty q becomes a null vector, which leaves only the keyword branch. spaces and principals
  // are SQL expressions pasted into the query, and 60 is the constant added to ranks in the score.
  std::vector<Hit> search(const std::optional<std::string>& q, const std::string& text, int top_k = 50,
                          const char* spaces = "NULL", const char* principals = "NULL") {
    auto rows = Rows(std::string("SELECT chunk_id, rrf_score, restricted, keyword_match, semantic_distance, page_id, "
                                 "space_key, title, section, breadcrumbs, chunk_text, url, last_updated "
                                 "FROM rag_hybrid_search($1::vector, $2, $3, 60, ") +
                         spaces + "::text[], " + principals + "::text[])",
                     {q ? pg::Param::Text(*q) : pg::Param::Null(), pg::Param::Text(text), pg::Param::Int(top_k)});
    std::vector<Hit> out;
    for (int i = 0; i < rows.Count(); ++i) {
      // The column numbers follow the SELECT list above. Columns from page_id on are not read, but
      // the query fails if the function stops returning one.
      Hit h{std::string(rows.Text(i, 0)), *rows.Float(i, 1), rows.Text(i, 2) == "t", rows.Text(i, 3) == "t", {}};
      if (!rows.IsNull(i, 4)) h.distance = *rows.Float(i, 4);
      out.push_back(h);
    }
    return out;
  }
  int64_t count(const std::optional<std::string>& q, const std::string& text, int window,
                const char* principals = "NULL") {
    auto rows =
        Rows(std::string("SELECT rag_hybrid_search_count($1::vector, $2, $3, NULL, ") + principals + "::text[])",
             {q ? pg::Param::Text(*q) : pg::Param::Null(), pg::Param::Text(text), pg::Param::Int(window)});
    // -1 stands for a missing row, so it cannot be taken for a count of 0.
    return rows.Count() ? *rows.Int(0, 0) : -1;
  }
  // Takes text, not a number, so tests can store invalid settings. It updates the seeded row and
  // does not create one.
  void setMaxDistance(const std::string& v) {
    Rows("UPDATE rag_settings SET value = $1 WHERE key = 'search_max_distance'", {pg::Param::Text(v)});
  }
  std::map<std::string, std::vector<model::Chunk>> pending_;
  std::map<std::string, std::string> ids_;
};

// Keeps the order of the hits, so comparing the lists checks the ranking as well as the set.
std::vector<std::string> chunkIDs(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk);
  return out;
}

TEST_F(Search, BothBranchesFuseAndFilter) {
  // q is nearest to p1-001/p2-001/p3-001 (distance 0), p4-001 is at 1 - 1/sqrt(2) ≈ 0.29, p1-002 at 1.
  auto hits = search(Vec({{0, 1}}), "отпуск");
  // p1-002 fails in both branches, as its distance is above 0.72 and its text lacks the word. p2
  // is hidden from a caller without groups and p3 is deleted.
  ASSERT_EQ(chunkIDs(hits), (std::vector<std::string>{"p1-001", "p4-001"}));
  // A branch adds 1 / (60 + rank), so first place in both gives 1/61 + 1/61.
  EXPECT_NEAR(hits[0].score, 2.0 / 61, 1e-12);  // rank 1 in both branches
  EXPECT_TRUE(hits[0].keyword);
  EXPECT_FALSE(hits[0].restricted);
  ASSERT_TRUE(hits[0].distance);
  EXPECT_NEAR(*hits[0].distance, 0.0, 1e-6);
  // The cosine between (1, 0) and (1, 1) is 1/sqrt(2), about 0.707. The tolerance allows for
  // single-precision vectors.
  EXPECT_NEAR(*hits[1].distance, 1 - 1 / std::sqrt(2.0), 1e-5);
  EXPECT_TRUE(hits[1].keyword);
  // p4-001 has rank 2 in both branches, so hidden and deleted chunks are filtered out before ranks
  // are given. If they held places, its score would be lower.
  EXPECT_NEAR(hits[1].score, 2.0 / 62, 1e-12);

  // With the caller's group the restricted page appears; equal scores sort by id.
  hits = search(Vec({{0, 1}}), "отпуск", 50, "NULL", "'{group:a}'");
  ASSERT_EQ(chunkIDs(hits), (std::vector<std::string>{"p1-001", "p2-001", "p4-001"}));
  // The flag says that the page has an ACL, not that this caller is shut out.
  EXPECT_TRUE(hits[1].restricted);
  EXPECT_GT(hits[0].score, hits[1].score);  // p1-001 ranks first in both branches

  // Spaces filter and top_k.
  EXPECT_EQ(chunkIDs(search(Vec({{0, 1}}), "отпуск", 50, "'{TECH}'")), (std::vector<std::string>{"p4-001"}));
  EXPECT_EQ(chunkIDs(search(Vec({{0, 1}}), "отпуск", 1)), (std::vector<std::string>{"p1-001"}));
}

TEST_F(Search, KeywordOnlyWithoutEmbedding) {
  auto hits = search(std::nullopt, "отпуск");
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    EXPECT_TRUE(h.keyword) << h.chunk;
    EXPECT_FALSE(h.distance) << h.chunk;
  }
  // With one branch the scores are half of those in the fused search: 1/61 and then 1/62.
  EXPECT_NEAR(hits[0].score, 1.0 / 61, 1e-12);
  EXPECT_NEAR(hits[1].score, 1.0 / 62, 1e-12);
  // Stop words only: neither branch finds anything.
  EXPECT_TRUE(search(std::nullopt, "и в на").empty());
  // A text that matches nothing still leaves the vector branch.
  // p1-002 is at distance 0 from this one, p4-001 at 0.29: both below the threshold.
  EXPECT_EQ(chunkIDs(search(Vec({{1, 1}}), "zzzz")), (std::vector<std::string>{"p1-002", "p4-001"}));
}

TEST_F(Search, DistanceThreshold) {
  // p1-002 is at distance 1 from q: beyond the seeded 0.72.
  auto ids = chunkIDs(search(Vec({{0, 1}}), "zzzz"));
  EXPECT_EQ(ids, (std::vector<std::string>{"p1-001", "p4-001"}));
  // These settings turn the limit off, so p1-002 comes back, in last place because it is farthest
  // away.
  for (const char* off : {"0", "-1", "text"}) {
    setMaxDistance(off);
    EXPECT_EQ(chunkIDs(search(Vec({{0, 1}}), "zzzz")), (std::vector<std::string>{"p1-001", "p4-001", "p1-002"})) << off;
  }
  for (const char* half : {" 0.5 ", ".5"}) {
    setMaxDistance(half);
    EXPECT_EQ(chunkIDs(search(Vec({{0, 1}}), "zzzz")), (std::vector<std::string>{"p1-001", "p4-001"})) << half;
    // 0.2 is below p4-001's distance of 0.29 and drops it. It also makes the next round start from
    // a different limit, so its value must really take effect.
    setMaxDistance("0.2");
    EXPECT_EQ(chunkIDs(search(Vec({{0, 1}}), "zzzz")), (std::vector<std::string>{"p1-001"}));
  }
}

TEST_F(Search, NeverReturnsDeletedOrInvisibleChunks) {
  // With the limit off, distance cannot be the reason a chunk is missing.
  setMaxDistance("0");
  for (const char* principals : {"NULL", "'{}'", "'{group:b}'"}) {
    // The text holds words from p2 and p3, so both branches would find those chunks if the filters
    // let them through.
    for (const auto& h : search(Vec({{0, 1}}), "отпуск удалён уходу", 50, "NULL", principals)) {
      EXPECT_NE(h.chunk, "p3-001") << principals;
      EXPECT_NE(h.chunk, "p2-001") << principals;
    }
  }
}

TEST_F(Search, Count) {
  EXPECT_EQ(count(Vec({{0, 1}}), "отпуск", 10), 2);  // p1-001 and p4-001; p1-002 beyond the threshold
  // The caller's group adds p2-001 to the two chunks counted above.
  EXPECT_EQ(count(Vec({{0, 1}}), "отпуск", 10, "'{group:a}'"), 3);
  EXPECT_EQ(count(std::nullopt, "отпуск", 10), 2);
  // Without a vector or a usable word the count is 0, not null.
  EXPECT_EQ(count(std::nullopt, "и в на", 10), 0);
  setMaxDistance("0");
  // No text matches, so the three visible chunks come from the vector branch alone.
  EXPECT_EQ(count(Vec({{0, 1}}), "zzzz", 10), 3);
  // Never more than twice the window.
  EXPECT_LE(count(Vec({{0, 1}}), "отпуск пайплайн", 1, "'{group:a}'"), 2);
  // Each branch gives at most one chunk for a window of 1. The total is 1 if both pick the same
  // chunk and 2 if they differ.
  EXPECT_GE(count(Vec({{0, 1}}), "отпуск пайплайн", 1, "'{group:a}'"), 1);
}

}  // namespace
}  // namespace lorewell::repository
