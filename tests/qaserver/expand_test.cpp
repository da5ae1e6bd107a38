// The graph expansion texts run against a small graph with pages, entities and access lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qaserver/expand.h"
#include "support/graph_db_fixture.h"

namespace lorewell::graph {
namespace {

using repository::pg::Param;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A 768-long vector with 1 on axis i and 0 elsewhere: different axes are at right angles, so a
// query along one of them has a clear nearest chunk. The index is unchecked, so i must lie between
// 0 and 767.
std::vector<float> Unit(int i) {
  std::vector<float> v(768, 0.0f);
  v[i] = 1.0f;
  return v;
}

// The evidence chunk matters as much as the two ends: who may see that chunk's page decides
// whether the caller may walk the edge. The default extractor is one that Expand() lets through.
Edge Link(const std::string& src, const std::string& dst, const std::string& rel, double w, const std::string& ev,
          const std::string& extractor = "link") {
  return Edge{.Src = src, .Dst = dst, .Rel = rel, .Extractor = extractor, .EvidenceChunkID = ev, .Weight = w};
}

// The part of a result row the tests compare, taken from columns 0, 1, 9, 10 and 11 of the query.
struct Row {
  std::string chunk, page;
  double score;
  bool restricted;
  std::string path;
};

// One graph shared by the tests, seen by a caller in group:team. Most edges fan out from page S,
// and the traps around it differ in one property each (entity status, evidence page, target page,
// extractor), so a page that turns up wrongly points to the rule that let it through.
class ExpandTest : public GraphDBTest {
 protected:
  void SetUp() override {
    GraphDBTest::SetUp();
    // A failed assertion or a skip in the base SetUp() leaves that function alone, so without this
    // check the inserts below would run on a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    // One chunk without a vector per page. The edges below name these chunks as evidence, so they
    // are written first.
    for (const char* p : {"S", "P2", "P3", "Pdis", "Ppend", "Pnorow", "Pinv", "Prestr", "R", "T", "H"})
      ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), p, {repository::MakeChunk(p, 1, false)}));
    // Vectors along axes 1 and 2; the third chunk has none.
    ASSERT_TRUE(repo_->ReplacePageChunks(
        Ctx(), "P1",
        {repository::MakeChunk("P1", 1), repository::MakeChunk("P1", 2), repository::MakeChunk("P1", 3, false)}));
    // The caller is in group:team: pages R and H are hidden from it, while T is visible but counts
    // as restricted.
    ASSERT_TRUE(repo_->SetPageACL(Ctx(), "R", {{"group:secret"}}));
    ASSERT_TRUE(repo_->SetPageACL(Ctx(), "H", {{"group:secret"}}));
    ASSERT_TRUE(repo_->SetPageACL(Ctx(), "T", {{"group:team"}}));
    // 'legacy' is approved but disabled and 'pend' is enabled but pending, so a query that tested
    // just one of the two columns would let one of them through. 'norow' is left out on purpose.
    Exec(
        "INSERT INTO rag_entities (entity_key, review_status, enabled) VALUES "
        "('kafka', 'approved', TRUE), ('redis', 'approved', TRUE), ('hub', 'approved', TRUE), "
        "('legacy', 'approved', FALSE), ('pend', 'pending', TRUE)");
    std::vector<Edge> edges = {
        Link("page:S", "entity:kafka", "mentions", 0.6, "S-001"),
        Link("page:P1", "entity:kafka", "mentions", 0.6, "P1-001"),
        Link("page:S", "page:P2", "links_to", 0.1, "S-001"),  // weak, but P2 stays a level-1 node
        Link("page:S", "entity:hub", "mentions", 1.0, "S-001"),
        Link("page:P2", "entity:hub", "mentions", 1.0, "P2-001"),
        Link("page:S", "entity:legacy", "mentions", 0.9, "S-001"),  // disabled entity
        Link("page:Pdis", "entity:legacy", "mentions", 0.9, "Pdis-001"),
        Link("page:S", "entity:pend", "mentions", 0.9, "S-001"),  // pending entity
        Link("page:Ppend", "entity:pend", "mentions", 0.9, "Ppend-001"),
        Link("page:S", "entity:norow", "mentions", 0.6, "S-001"),  // no dictionary row: walked
        Link("page:Pnorow", "entity:norow", "mentions", 0.6, "Pnorow-001"),
        Link("page:S", "page:Pinv", "links_to", 1.0, "R-001"),         // evidence the caller cannot see
        Link("page:S", "page:Prestr", "links_to", 1.0, "T-001"),       // evidence on a restricted page
        Link("page:S", "page:H", "links_to", 1.0, "S-001"),            // target the caller cannot see
        Link("page:S", "page:P3", "links_to", 1.0, "S-001", "other"),  // extractor not allowed
        Link("page:P1", "entity:redis", "mentions", 0.6, "P1-001"),
        Link("page:P3", "entity:redis", "mentions", 0.6, "P3-001"),
        Link("page:T", "page:P3", "links_to", 1.0, "P3-001"),
    };
    // The edges are stored under the key "graph"; a later write under that key replaces the whole
    // set, which one test below relies on.
    ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "graph", edges, {}));
  }

  // Runs the expansion text for `hops` as group:team and returns the rows in the order of the
  // query. No spaces means no space filter (NULL), and an empty query vector means no ranking by
  // distance. A failed query is reported as a test failure and gives an empty list, so an expected
  // empty result still proves that the query ran.
  std::vector<Row> Expand(int hops, const std::vector<std::string>& seeds,
                          std::optional<std::vector<std::string>> spaces, int fanout = 10,
                          std::vector<float> query = {}, int limit = 10, int edges = 20) {
    // Bound by position, so the order must follow the placeholders of the SQL. The extractor list
    // has no "other", which is what keeps the direct link from S to P3 out.
    std::vector<Param> params = {Param::TextArray(seeds),
                                 Param::TextArray({"link", "mermaid"}),
                                 spaces ? Param::TextArray(*spaces) : Param::Null(),
                                 Param::TextArray({"group:team"}),
                                 Param::Int(fanout),
                                 Param::Vector(query),
                                 Param::Int(limit),
                                 Param::Int(edges)};
    auto r = repo_->pool().Exec(Ctx(), qaserver::expandSQL().at(hops), params);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<Row> out;
    if (!r) return out;
    const char* columns[] = {"chunk_id",   "page_id", "space_key",    "title", "section",    "breadcrumbs",
                             "chunk_text", "url",     "last_updated", "score", "restricted", "path"};
    // The values below are read by index, so the column order is checked first; a moved column
    // would otherwise show up as a confusing value.
    for (int c = 0; c < 12; ++c) EXPECT_EQ(r->ColumnName(c), columns[c]);
    for (int i = 0; i < r->Count(); ++i) {
      EXPECT_EQ(r->Text(i, 2), "DOC");
      out.push_back(Row{std::string(r->Text(i, 0)), std::string(r->Text(i, 1)), *r->Float(i, 9), *r->Bool(i, 10),
                        std::string(r->Text(i, 11))});
    }
    return out;
  }

  // Leaves out the score, which needs a tolerance, and keeps the row order, so ElementsAre on the
  // result also checks the ranking.
  static std::vector<std::string> Summary(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.chunk + (r.restricted ? " restricted " : " ") + r.path);
    return out;
  }
};

// A hop leads from page to page, either along a direct link or through a shared entity, so it may
// cross two edges. The repeated page seed and the entity seed add no rows. P1 and Pnorow both
// score 0.6 * 0.6 = 0.36, so the expected order also holds the query to a fixed tie-break.
TEST_F(ExpandTest, OneHopReachesSharedEntitiesAndDirectLinks) {
  auto rows = Expand(1, {"page:S", "entity:kafka", "page:S"}, std::nullopt);
  EXPECT_THAT(Summary(rows), ElementsAre("Prestr-001 restricted page:S —links_to→ page:Prestr",
                                         "P1-001 page:S —mentions→ entity:kafka —mentions→ page:P1",
                                         "Pnorow-001 page:S —mentions→ entity:norow —mentions→ page:Pnorow",
                                         "P2-001 page:S —links_to→ page:P2"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NEAR(rows[0].score, 1.0, 1e-6);
  EXPECT_NEAR(rows[1].score, 0.36, 1e-6);  // product of the weights along the path
  EXPECT_NEAR(rows[3].score, 0.1, 1e-6);   // level 1 wins over the stronger level-2 path via hub

  // The query vector picks the nearest chunk of a page.
  rows = Expand(1, {"page:S"}, std::nullopt, 10, Unit(2));
  // The pages without vectors stay in the result: the query vector chooses among the chunks of a
  // page and does not filter pages.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].chunk, "P1-002");

  // The limit is applied after ranking: the one row left is the one that scored 1.0.
  rows = Expand(1, {"page:S"}, std::nullopt, 10, {}, 1);
  EXPECT_THAT(Summary(rows), ElementsAre("Prestr-001 restricted page:S —links_to→ page:Prestr"));
}

// The second hop goes on from P1 through redis to P3. With four steps of 0.6, P3 scores 0.1296 and
// so ranks just above P2 with its direct 0.1, although P2 is nearer. The space filter names the
// space of these pages and removes none of them.
TEST_F(ExpandTest, TwoHopsReachOneStepFurther) {
  auto rows = Expand(2, {"page:S"}, std::vector<std::string>{"DOC"});
  EXPECT_THAT(Summary(rows),
              ElementsAre("Prestr-001 restricted page:S —links_to→ page:Prestr",
                          "P1-001 page:S —mentions→ entity:kafka —mentions→ page:P1",
                          "Pnorow-001 page:S —mentions→ entity:norow —mentions→ page:Pnorow",
                          "P3-001 page:S —mentions→ entity:kafka —mentions→ page:P1 —mentions→ entity:redis "
                          "—mentions→ page:P3",
                          "P2-001 page:S —links_to→ page:P2"));
  EXPECT_NEAR(rows[3].score, 0.6 * 0.6 * 0.6 * 0.6, 1e-6);
}

// In turn: seeds that are not pages, a page hidden from the caller, a space filter that excludes
// the seed, and no seeds. The entity kafka is visible and linked to S and P1, yet it starts no
// walk by itself.
TEST_F(ExpandTest, SeedsOutsideTheCallersViewGiveNothing) {
  EXPECT_THAT(Expand(1, {"entity:kafka", "ptitle:DOC/x"}, std::nullopt), IsEmpty());
  EXPECT_THAT(Expand(1, {"page:H"}, std::nullopt), IsEmpty());
  EXPECT_THAT(Expand(2, {"page:S"}, std::vector<std::string>{"OTHER"}), IsEmpty());
  EXPECT_THAT(Expand(1, {}, std::nullopt), IsEmpty());
}

// Neither P3 nor the evidence chunk P3-001 has an access list, so the restricted mark can come
// from the seed T alone: it is carried along the path.
TEST_F(ExpandTest, RestrictedSeedMarksEverythingItReaches) {
  auto rows = Expand(1, {"page:T"}, std::nullopt);
  // Without this the loop below would pass on an empty result, and the index [0] would be out of
  // range.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(Summary(rows)[0], "P3-001 restricted page:T —links_to→ page:P3");
  for (const auto& r : rows) EXPECT_TRUE(r.restricted) << r.path;
}

// The direct link to P2 weighs 0.1 and is cut at the first level, which leaves P2 free to be
// reached at the second. The link to Prestr weighs 1.0 like the one to hub, so the choice of hub
// also rests on the tie-break.
TEST_F(ExpandTest, FanoutKeepsTheHeaviestStepsPerNode) {
  // One target per node and level: S keeps only hub, so P2 is first reached through it.
  EXPECT_THAT(Summary(Expand(1, {"page:S"}, std::nullopt, 1)),
              ElementsAre("P2-001 page:S —mentions→ entity:hub —mentions→ page:P2"));
}

// The edge limit counts outgoing and incoming edges separately. With a limit of 1, S reads 0.9 out
// and 0.7 in; the outgoing 0.8 is dropped although it is heavier than the incoming edge that
// stays.
TEST_F(ExpandTest, EachNodeReadsItsHeaviestEdgesPerDirection) {
  ASSERT_TRUE(repo_->WritePageGraph(
      Ctx(), "graph",
      {Link("page:S", "page:P1", "links_to", 0.9, "S-001"), Link("page:S", "page:P2", "links_to", 0.8, "S-001"),
       Link("page:P3", "page:S", "links_to", 0.7, "P3-001"), Link("page:T", "page:S", "links_to", 0.6, "P3-001")},
      {}));
  // One edge out of S and one into it: the heaviest of each direction.
  EXPECT_THAT(Summary(Expand(1, {"page:S"}, std::nullopt, 10, {}, 10, 1)),
              ElementsAre("P1-001 page:S —links_to→ page:P1", "P3-001 page:S —links_to→ page:P3"));
  // Two edges per direction cover the four edges of S, so P1, P2, P3 and T are reached.
  EXPECT_EQ(Expand(1, {"page:S"}, std::nullopt, 10, {}, 10, 2).size(), 4u);
}

// Runs the shared CTE by itself, with no space filter and the caller's group. It drops edges by
// entity status and evidence; the extractor and the target page are not judged here, so the edges
// to P3 and H still count among the 13.
TEST_F(ExpandTest, VisibleEdgesSkipBlockedEntitiesAndHiddenEvidence) {
  auto r = repo_->pool().Exec(Ctx(),
                              "WITH " + qaserver::visibleEdgesCTE() +
                                  " SELECT src || ' ' || dst || ' ' || label || ' ' || weight FROM vis ORDER BY 1",
                              {Param::Null(), Param::TextArray({"group:team"})});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> rows;
  for (int i = 0; i < r->Count(); ++i) rows.emplace_back(r->Text(i, 0));
  EXPECT_EQ(rows.size(), 13u);  // 18 edges less 4 through blocked entities, 1 hidden
  for (const auto& line : rows) {
    EXPECT_EQ(line.find("legacy"), std::string::npos) << line;
    EXPECT_EQ(line.find("pend"), std::string::npos) << line;
    EXPECT_EQ(line.find("Pinv"), std::string::npos) << line;
  }
  // The label is empty, hence the two blanks before the weight. Evidence on page T keeps the edge,
  // since the caller's group may read T.
  EXPECT_THAT(rows, ::testing::Contains("page:S page:Prestr  1"));
}

}  // namespace
}  // namespace lorewell::graph
