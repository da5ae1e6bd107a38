#include "support/repo_fixture.h"

namespace lorewell::repository {
namespace {

class PageStore : public RepoTest {};

TEST_F(PageStore, ReplaceKeepsSurvivorsDropsVanishedAndAddsNew) {
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "100", {MakeChunk("100", 1), MakeChunk("100", 2), MakeChunk("100", 3)}));
  std::string survivor_vec = Q("SELECT embedding::text FROM rag_vectors_active WHERE chunk_id = '100-001'");
  // 2 vanishes, 4 is new; 1 comes without a vector and keeps the old vector row.
  auto c1 = MakeChunk("100", 1, /*with_vector=*/false);
  c1.ChunkText = "changed text";
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "100", {c1, MakeChunk("100", 3), MakeChunk("100", 4)}));
  EXPECT_EQ(Q("SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM rag_chunks WHERE page_id = '100'"),
            "100-001,100-003,100-004");
  EXPECT_EQ(Q("SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM rag_vectors_active"), "100-001,100-003,100-004");
  EXPECT_EQ(Q("SELECT embedding IS NULL FROM rag_chunks WHERE chunk_id = '100-001'"), "t");
  EXPECT_EQ(Q("SELECT embedding::text FROM rag_vectors_active WHERE chunk_id = '100-001'"), survivor_vec);
  EXPECT_EQ(Q("SELECT chunk_text FROM rag_chunks WHERE chunk_id = '100-001'"), "changed text");
  // The full-text vector is kept by the trigger.
  EXPECT_EQ(Q("SELECT tsv IS NOT NULL FROM rag_chunks WHERE chunk_id = '100-001'"), "t");
}

TEST_F(PageStore, EmptyListClearsThePage) {
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "7", {MakeChunk("7", 1), MakeChunk("7", 2)}));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "8", {MakeChunk("8", 1)}));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "7", {}));
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = '7'"), "0");
  EXPECT_EQ(Q("SELECT string_agg(chunk_id, ',') FROM rag_vectors_active"), "8-001");
}

TEST_F(PageStore, FailingChunkLeavesThePageAsItWas) {
  std::vector<model::Chunk> good;
  for (int i = 1; i <= 5; ++i) good.push_back(MakeChunk("55", i));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "55", good));
  std::string before =
      Q("SELECT string_agg(chunk_id || ':' || chunk_text || ':' || md5(embedding::text), ',' ORDER BY chunk_id) FROM "
        "rag_chunks");
  std::string before_vec =
      Q("SELECT string_agg(chunk_id || md5(embedding::text), ',' ORDER BY chunk_id) FROM rag_vectors_active");

  auto bad = good;
  for (auto& c : bad) c.ChunkText = "new " + c.ChunkText;
  bad[2].Embedding.assign(3, 0.5f);  // wrong dimension in the third of five
  bad.pop_back();                    // and one chunk vanishes
  auto st = repo_->ReplacePageChunks(Ctx(), "55", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("upsert chunk 55-003: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Q("SELECT string_agg(chunk_id || ':' || chunk_text || ':' || md5(embedding::text), ',' ORDER BY chunk_id) "
              "FROM rag_chunks"),
            before);
  EXPECT_EQ(Q("SELECT string_agg(chunk_id || md5(embedding::text), ',' ORDER BY chunk_id) FROM rag_vectors_active"),
            before_vec);
  // The pool is healthy afterwards.
  EXPECT_TRUE(repo_->ReplacePageChunks(Ctx(), "55", good));
}

TEST_F(PageStore, SoftDeleteTwiceAndRevival) {
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "9", {MakeChunk("9", 1), MakeChunk("9", 2)}));
  ASSERT_TRUE(repo_->SavePageSource(Ctx(), PageSource{"9", "DOC", "T", "xhtml", "<p/>", "", "", {}}));
  ASSERT_EQ(Q("INSERT INTO rag_graph_edges (page_id, src, dst, rel, extractor, evidence_chunk_id) VALUES ('9', "
              "'page:9', 'page:1', 'links_to', 'link', '9-001') RETURNING 1"),
            "1");
  auto n = repo_->SoftDeletePage(Ctx(), "9");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = '9' AND is_deleted AND deleted_at IS NOT NULL"), "2");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_vectors_active"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_sources"), "0");
  n = repo_->SoftDeletePage(Ctx(), "9");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // The same id comes back: revived.
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "9", {MakeChunk("9", 1)}));
  EXPECT_EQ(Q("SELECT is_deleted::text || coalesce(deleted_at::text, 'null') FROM rag_chunks WHERE chunk_id = '9-001'"),
            "falsenull");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = '9'"), "1");

  // Rows whose deletion flag is NULL are the page's rows too.
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "9", {MakeChunk("9", 1), MakeChunk("9", 2)}));
  ASSERT_EQ(Q("UPDATE rag_chunks SET is_deleted = NULL WHERE chunk_id = '9-002' RETURNING 1"), "1");
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "9", {MakeChunk("9", 1)}));
  EXPECT_EQ(Q("SELECT string_agg(chunk_id, ',') FROM rag_chunks WHERE page_id = '9'"), "9-001");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_vectors_active WHERE chunk_id = '9-002'"), "0");
}

TEST_F(PageStore, ACLLevelsAndVisibility) {
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "21", {{" User:Ann ", "user:ann", "group:Risk"}, {"  ", ""}}));
  EXPECT_EQ(Q("SELECT string_agg(level || '=' || array_to_string(principals, '|'), ';' ORDER BY level) FROM "
              "rag_page_acl WHERE page_id = '21'"),
            "0=user:ann|group:risk;1=nobody:");
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "21", {{"group:risk"}}));
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_acl WHERE page_id = '21'"), "1");

  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "21", {MakeChunk("21", 2), MakeChunk("21", 1)}));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "22", {MakeChunk("22", 1)}));
  auto anon = repo_->GetPageChunks(Ctx(), "21", {});
  ASSERT_TRUE(anon) << anon.error().message();
  EXPECT_TRUE(anon->empty());
  auto reader = repo_->GetPageChunks(Ctx(), "21", {"GROUP:Risk"});
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->size(), 2u);
  EXPECT_EQ((*reader)[0].ChunkID, "21-001");  // ordered by position
  EXPECT_TRUE((*reader)[0].Embedding.empty());
  EXPECT_EQ((*reader)[0].LastUpdated, *base::ParseRFC3339("2024-05-01T10:00:00Z"));
  // The reader's principals are normalised as NormalizePrincipals does.
  EXPECT_EQ(repo_->GetPageChunks(Ctx(), "21", {" User:X ", "user:x", "\u00a0Group:RISK"})->size(), 2u);
  auto open = repo_->GetPageChunks(Ctx(), "22", {});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);
  // An empty list of levels makes the page unrestricted.
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "21", {}));
  EXPECT_EQ(repo_->GetPageChunks(Ctx(), "21", {})->size(), 2u);
}

TEST(Principals, Normalize) {
  EXPECT_EQ(NormalizePrincipals({}), std::vector<std::string>{});
  EXPECT_EQ(NormalizePrincipals({"\u00a0User:ÅSA ", "user:åsa", "", "  ", "group:A"}),
            (std::vector<std::string>{"user:åsa", "group:a"}));
  EXPECT_EQ(NormalizePrincipals({"User:X", "user:x"}), std::vector<std::string>{"user:x"});
}

TEST(AccessLevels, StrictnessAndTheStricterOfBoth) {
  const AccessLevels pub{}, hr{{"group:hr"}}, hrOrFin{{"group:hr", "group:fin"}}, fin{{"group:fin"}},
      hrAndAnn{{"group:hr"}, {"user:ann"}}, nobody{{"nobody:"}};
  struct Case {
    AccessLevels levels, than;
    bool strict;
  };
  const Case cases[] = {
      {hr, pub, true},         {pub, hr, false},      {hr, hrOrFin, true},      {hrOrFin, hr, false},
      {hrAndAnn, hr, true},    {hr, hrAndAnn, false}, {fin, hr, false},         {hr, fin, false},
      {nobody, hrOrFin, true}, {hr, nobody, false},   {hrOrFin, hrOrFin, true}, {pub, pub, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AtLeastAsStrict(c.levels, c.than), c.strict)
        << ::testing::PrintToString(c.levels) << " vs " << ::testing::PrintToString(c.than);
  // Readers of both hr and fin: stricter than either, and repeated levels kept once.
  const AccessLevels both = StricterOfBoth(hr, fin);
  EXPECT_EQ(both, (AccessLevels{{"group:hr"}, {"group:fin"}}));
  EXPECT_TRUE(AtLeastAsStrict(both, hr) && AtLeastAsStrict(both, fin));
  EXPECT_EQ(StricterOfBoth(hrAndAnn, hr), hrAndAnn);
}

// A page's access list, chunks, vectors and source go in together or not at all.
TEST_F(PageStore, StorePageWritesTheAccessListChunksAndSourceInOneTransaction) {
  PageWrite page;
  page.PageID = "40";
  page.ACL = AccessLevels{{"group:HR"}};
  page.Chunks = {MakeChunk("40", 1), MakeChunk("40", 2)};
  page.Source = PageSource{"40", "DOC", "Salaries", "xhtml", "<p>old</p>", "", "", {}};
  auto written = repo_->StorePage(Ctx(), page);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->SourceChanged);
  const auto state = [&] {
    return Q(
        "SELECT (SELECT string_agg(array_to_string(principals, '|'), ';') FROM rag_page_acl WHERE page_id = '40') "
        "|| ' ' || (SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM rag_chunks WHERE page_id = '40') || "
        "' ' || (SELECT count(*) FROM rag_vectors_active) || ' ' || (SELECT body FROM rag_page_sources)");
  };
  const std::string before = state();
  EXPECT_EQ(before, "group:hr 40-001,40-002 2 <p>old</p>");

  // The new version: public, one chunk, a new body; its second chunk's vector does not fit.
  page.ACL = AccessLevels{};
  page.Chunks = {MakeChunk("40", 1), MakeChunk("40", 3, true, 3)};
  page.Source->Body = "<p>new</p>";
  written = repo_->StorePage(Ctx(), page);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message().rfind("upsert chunk 40-003: ", 0), 0u) << written.error().message();
  EXPECT_EQ(state(), before);

  // A source that holds these values already is not written again.
  page.ACL.reset();
  page.Chunks = {MakeChunk("40", 1), MakeChunk("40", 2)};
  page.Source->Body = "<p>old</p>";
  written = repo_->StorePage(Ctx(), page);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->SourceChanged);
}

// An access list is written where it differs: a level that holds its principals already keeps
// its row (no new row version).
TEST_F(PageStore, AccessListRowsThatHoldTheirLevelAreNotWrittenAgain) {
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "80", {{"group:a"}, {"group:b"}}));
  const auto row = [&](int level) {
    return Q(
        "SELECT xmin::text || ':' || array_to_string(principals, '|') FROM rag_page_acl WHERE page_id = '80' "
        "AND level = " +
        std::to_string(level));
  };
  const std::string level0 = row(0), level1 = row(1);
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "80", {{"group:a"}, {"group:b"}}));
  EXPECT_EQ(row(0), level0);
  EXPECT_EQ(row(1), level1);
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "80", {{"Group:A"}, {"group:c"}, {"group:d"}}));
  EXPECT_EQ(row(0), level0);
  EXPECT_NE(row(1), level1);
  EXPECT_TRUE(row(1).ends_with(":group:c"));
  EXPECT_TRUE(row(2).ends_with(":group:d"));
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "80", {{"group:a"}}));
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_acl WHERE page_id = '80'"), "1");
  EXPECT_EQ(row(0), level0);
}

TEST_F(PageStore, SavePageSourceUpsertsAndCountsLiveChunks) {
  PageSource src{"31", "DOC", "Title", "xhtml", "<p>a</p>", "", "", {}};
  ASSERT_TRUE(repo_->SavePageSource(Ctx(), src));
  EXPECT_EQ(Q("SELECT (doc_key IS NULL)::text || (breadcrumbs IS NULL)::text || array_length(ancestor_ids, 1) IS NULL "
              "FROM rag_page_sources"),
            "t");
  src.Body = "<p>b</p>";
  src.AncestorIDs = {"1", "2"};
  src.DocKey = "k";
  ASSERT_TRUE(repo_->SavePageSource(Ctx(), src));
  EXPECT_EQ(Q("SELECT body || doc_key || array_to_string(ancestor_ids, '/') FROM rag_page_sources"), "<p>b</p>k1/2");

  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "31", {MakeChunk("31", 1), MakeChunk("31", 2)}));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "32", {MakeChunk("32", 1)}));
  ASSERT_TRUE(repo_->SoftDeletePage(Ctx(), "32"));
  auto n = repo_->CountActiveChunks(Ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace lorewell::repository

namespace lorewell::repository {
namespace {

// Pages of one grouped transaction: a failing page rolls back alone, nothing is visible before
// the commit, the batch reads see what the commit wrote, and a failed commit keeps none of the
// group.
TEST_F(PageStore, GroupedWriterRollsBackAFailingPageAloneAndCommitsTheRest) {
  auto writer = repo_->OpenPageWriter(Ctx());
  ASSERT_TRUE(writer) << writer.error().message();
  auto page = [](const std::string& id, bool good) {
    PageWrite w;
    w.PageID = id;
    w.ACL = AccessLevels{{"group:" + id}};
    w.Chunks = {MakeChunk(id, 1), MakeChunk(id, 2, true, good ? 768 : 3)};
    w.Source = PageSource{id, "DOC", "Page " + id, "xhtml", "<p>" + id + "</p>", "", "", {}};
    return w;
  };
  ASSERT_TRUE((*writer)->StorePage(Ctx(), page("61", true)));
  auto bad = (*writer)->StorePage(Ctx(), page("62", false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("upsert chunk 62-002: ", 0), 0u) << bad.error().message();
  ASSERT_TRUE((*writer)->StorePage(Ctx(), page("63", true)));
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks"), "0");  // not before the commit
  ASSERT_TRUE((*writer)->Commit(Ctx()));

  const auto stored = [&] {
    return Q("SELECT string_agg(page_id || ':' || n, ',' ORDER BY page_id) FROM (SELECT page_id, count(*) n FROM "
             "rag_chunks GROUP BY page_id) c") +
           " " +
           Q("SELECT string_agg(page_id || '=' || array_to_string(principals, '|'), ',' ORDER BY page_id) "
             "FROM rag_page_acl") +
           " " + Q("SELECT count(*) FROM rag_vectors_active") + " " +
           Q("SELECT string_agg(page_id, ',' ORDER BY page_id) FROM rag_page_sources");
  };
  EXPECT_EQ(stored(), "61:2,63:2 61=group:61,63=group:63 4 61,63");
  auto read = repo_->GetStoredPages(Ctx(), {"61", "62", "63"}, false);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 2u);
  ASSERT_TRUE(read->contains("63") && (*read)["63"].Source);
  EXPECT_TRUE(SamePageSource(*(*read)["63"].Source, *page("63", true).Source));
  // Read without their vectors, the rows compare with chunks that carry none (kept as stored).
  PageWrite again = page("63", true);
  again.ACL.reset();
  again.Source.reset();
  again.Stored = (*read)["63"].Chunks;
  for (auto& c : again.Chunks) c.Embedding.clear();
  EXPECT_TRUE(WritesNothing(again));
  again.Chunks[1].ChunkText += " changed";
  EXPECT_FALSE(WritesNothing(again));

  // A group whose connection dies before its commit keeps none of its pages.
  ASSERT_TRUE((*writer)->StorePage(Ctx(), page("64", true)));
  ASSERT_EQ(Q("SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
              "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%') t"),
            "1");
  EXPECT_FALSE((*writer)->Commit(Ctx()));
  EXPECT_EQ(stored(), "61:2,63:2 61=group:61,63=group:63 4 61,63");
  // The writer goes on with a new connection.
  ASSERT_TRUE((*writer)->StorePage(Ctx(), page("64", true)));
  ASSERT_TRUE((*writer)->Commit(Ctx()));
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = '64'"), "2");
}

// A chunk id whose row belongs to another page is refused: the other page's row, readable
// under its own access list, keeps its text, and nothing of the refused page is kept. In a
// group the page's other writes were already part of the transaction, so the group is lost.
TEST_F(PageStore, ChunkOfAnotherPageIsRefusedAloneAndInAGroup) {
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "70", {{"group:hr"}}));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "70", {MakeChunk("70", 1)}));
  const auto other = [&] {
    return Q(
        "SELECT string_agg(c.page_id || ':' || c.chunk_text || ':' || md5(v.embedding::text), ',') FROM "
        "rag_chunks c JOIN rag_vectors_active v USING (chunk_id) WHERE chunk_id = '70-001'");
  };
  const std::string before = other();
  const auto page = [](const std::string& id, bool foreign) {
    PageWrite w;
    w.PageID = id;
    w.ACL = AccessLevels{};
    w.Chunks = {MakeChunk(id, 1), MakeChunk(id, 2, true, 768)};
    if (foreign) {
      w.Chunks[1].ChunkID = "70-001";
      w.Chunks[1].ChunkText = "public text";
    }
    w.Source = PageSource{id, "DOC", "Page " + id, "xhtml", "<p>" + id + "</p>", "", "", {}};
    return w;
  };
  const auto held = [&](const std::string& id) {
    return Q("SELECT (SELECT count(*) FROM rag_chunks WHERE page_id = '" + id +
             "') + (SELECT count(*) FROM rag_page_sources WHERE page_id = '" + id + "')");
  };
  const std::string refused = "upsert chunks page 71: chunk \"70-001\" belongs to another page";

  auto alone = repo_->StorePage(Ctx(), page("71", true));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), refused);
  EXPECT_EQ(other(), before);
  EXPECT_EQ(held("71"), "0");

  auto writer = repo_->OpenPageWriter(Ctx());
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE((*writer)->StorePage(Ctx(), page("72", false)));
  auto grouped = (*writer)->StorePage(Ctx(), page("71", true));
  ASSERT_FALSE(grouped);
  EXPECT_EQ(grouped.error().message(), refused);
  // The refused page is undone alone: the pages of its group before and after it commit.
  ASSERT_TRUE((*writer)->StorePage(Ctx(), page("73", false)));
  auto commit = (*writer)->Commit(Ctx());
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(other(), before);
  EXPECT_EQ(held("71"), "0");
  EXPECT_EQ(held("72") + held("73"), "33");
}

}  // namespace
}  // namespace lorewell::repository
