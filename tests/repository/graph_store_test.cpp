// The graph store and the enricher against a real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/graph_db_fixture.h"
#include "support/graph_helpers.h"

namespace lorewell::graph {
namespace {

using repository::PageSource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds an edge with fixed extractor and evidence values, so a test spells out only what it
// varies. A weight of 0 and an empty label stand for "not given": the store then picks the weight
// by relation and stores the label as NULL.
Edge E(const std::string& src, const std::string& dst, const std::string& rel, double weight = 0,
       const std::string& label = "") {
  return Edge{.Src = src,
              .Dst = dst,
              .Rel = rel,
              .Extractor = "test",
              .Label = label,
              .EvidenceChunkID = "c1",
              .Weight = weight};
}

// Each edge becomes one readable line. COALESCE is needed because || with a NULL operand makes the
// whole line NULL. Within a page the rows come in id order, which is the order of insertion, so
// expectations can check the order too. Rounding to 4 places hides the noise of the REAL column,
// and also hides very small weight changes.
constexpr const char* kEdgesOf =
    "SELECT page_id || ' ' || src || ' -' || rel || '-> ' || dst || ' w=' || round(weight::numeric, 4) || "
    "' label=' || COALESCE(label, '<null>') FROM rag_graph_edges ORDER BY page_id, id";

using GraphStoreTest = GraphDBTest;

// Covers the default weights: child_of gets 0.7, links_to 1.0, mentions 0.6, and a relation
// without an entry gets 0.5. A weight that is given, such as 0.25, wins over the default of its
// relation.
TEST_F(GraphStoreTest, ReplacesEdgesPerPageWithDefaultWeights) {
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A",
                                    {E("page:A", "page:X", "child_of"), E("page:A", "page:Y", "unlisted"),
                                     E("page:A", "page:Z", "child_of", 0.25, "lbl")},
                                    {}));
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "B", {E("page:B", "page:A", "links_to")}, {}));
  EXPECT_THAT(Rows(kEdgesOf), ElementsAre("A page:A -child_of-> page:X w=0.7000 label=<null>",
                                          "A page:A -unlisted-> page:Y w=0.5000 label=<null>",
                                          "A page:A -child_of-> page:Z w=0.2500 label=lbl",
                                          "B page:B -links_to-> page:A w=1.0000 label=<null>"));

  // A second write replaces the page's whole edge set: three edges of A become one. B's edge
  // points at page:A but belongs to page B, so it must survive.
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", {E("page:A", "entity:k", "mentions")}, {}));
  EXPECT_THAT(Rows(kEdgesOf), ElementsAre("A page:A -mentions-> entity:k w=0.6000 label=<null>",
                                          "B page:B -links_to-> page:A w=1.0000 label=<null>"));
}

// Row ids serve as the witness here: a kept row keeps its id, while a deleted and inserted one
// gets a new id from the sequence. Comparing contents alone could not tell the two apart.
TEST_F(GraphStoreTest, EqualEdgesAreKeptAndAnyDifferenceRewritesThem) {
  const std::vector<Edge> edges = {E("page:A", "page:X", "child_of"), E("page:A", "page:Y", "links_to", 0.1, "l")};
  // Joins all ids into one string, so a single comparison covers both their number and their
  // values. Over an empty table string_agg gives NULL.
  constexpr const char* kIDs = "SELECT string_agg(id::text, ',' ORDER BY id) FROM rag_graph_edges";
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", edges, {}));
  const std::string first = Rows(kIDs)[0];
  // The stored weight of the first edge is 0.7 although the caller passes 0, so the store has to
  // apply its defaults before it compares, or the edges would look different on each write.
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", edges, {}));
  EXPECT_EQ(Rows(kIDs)[0], first);

  struct Case {
    const char* what;
    std::vector<Edge> edges;
  };
  // Each case differs from the base edges in one respect. 0.7000001 is still another REAL than
  // 0.7, as neighbouring values there lie about 0.00000006 apart. The order case holds the same
  // two edges swapped, and must count as a difference because ids carry the order.
  const std::vector<Case> cases = {
      {"weight", {E("page:A", "page:X", "child_of", 0.7000001), E("page:A", "page:Y", "links_to", 0.1, "l")}},
      {"label", {E("page:A", "page:X", "child_of", 0, "new"), E("page:A", "page:Y", "links_to", 0.1, "l")}},
      {"order", {E("page:A", "page:Y", "links_to", 0.1, "l"), E("page:A", "page:X", "child_of")}},
      {"fewer", {E("page:A", "page:X", "child_of")}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    // Puts the base edges back, since the case before has replaced them. The ids are read after
    // this write, so each case compares with fresh ones.
    ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", edges, {}));
    const std::string before = Rows(kIDs)[0];
    ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", c.edges, {}));
    // The none case leaves no ids to join, so the check also accepts an empty result and treats it
    // as an empty string.
    EXPECT_NE(Rows(kIDs).empty() ? "" : Rows(kIDs)[0], before) << c.what;
    // The count shows that the old rows went away as well: new ids alone would also appear if the
    // edges had been added beside the old ones.
    EXPECT_EQ(Rows("SELECT count(*)::text FROM rag_graph_edges")[0], std::to_string(c.edges.size())) << c.what;
  }
}

TEST_F(GraphStoreTest, TwoWritersOfOnePageLeaveTheLaterCommitsEdges) {
  // Writer A replaces the stored edges E0 by E1, writer B writes E0 again. Both add an
  // entity that another session is inserting too, so each waits inside its transaction. B
  // starts while A waits and commits after A: its edges must stay.
  const std::vector<Edge> e0 = {E("page:P", "page:X", "child_of")};
  // e1 differs from e0 in target and relation, so the final query can tell by dst alone which
  // writer's edges are stored.
  const std::vector<Edge> e1 = {E("page:P", "page:Y", "links_to")};
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "P", e0, {}));
  auto entity = [](const std::string& key) {
    return Entity{.Key = key, .Kind = "service", .Origin = "test", .ReviewStatus = "approved", .Enabled = true};
  };
  // Polls until at least n sessions of this database wait for a lock, up to 500 times with 10 ms
  // between, so about 5 seconds plus the queries. Waiting for the real state rather than sleeping
  // a fixed time makes the interleaving repeatable.
  auto waiting = [&](int n) {
    for (int i = 0; i < 500; ++i) {
      if (std::stoi(Rows("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
                         "AND wait_event_type = 'Lock'")[0]) >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // One connection is kept for the whole test, because the open transaction lives in its session.
  auto hold = repo_->pool().Acquire(Ctx());
  ASSERT_TRUE(hold);
  // The uncommitted rows make any other insert of the same key wait: the server can't know whether
  // there is a conflict until this transaction ends.
  ASSERT_TRUE((*hold)->ExecScript(Ctx(), "BEGIN; INSERT INTO rag_entities (entity_key) VALUES ('from-a'), ('from-b')"));
  base::Status a, b;
  std::thread writerA([&] { a = repo_->WritePageGraph(Ctx(), "P", e1, {entity("from-a")}); });
  // Writer B may start only once A is inside its transaction and blocked; otherwise B could finish
  // before A and the overlap would not occur.
  ASSERT_TRUE(waiting(1));
  std::thread writerB([&] { b = repo_->WritePageGraph(Ctx(), "P", e0, {entity("from-b")}); });
  ASSERT_TRUE(waiting(2));
  // Ending the holder by rollback removes its two keys, so both writers can go on and insert them
  // without a conflict.
  ASSERT_TRUE((*hold)->ExecScript(Ctx(), "ROLLBACK"));
  // The statuses a and b are written by the threads, so they may be read only after both joins.
  writerA.join();
  writerB.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // If B compared e0 with the edges it could see while A was still open, it would find them equal
  // and write nothing, and A's commit would then leave page:Y. Finding page:X shows that B worked
  // from the state after A.
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges WHERE page_id = 'P'"), ElementsAre("page:X"));
}

// The dictionary's change count moves exactly when a change becomes visible, never before
// (a reader would keep the old dictionary under the new count), and no writer of entities
// waits for another.
TEST_F(GraphStoreTest, TheEntityChangeCountMovesWhenAChangeCommitsAndWritersNeverQueue) {
  // Reads the count through the repository. The result holds an optional, so both the call and the
  // presence of a value are checked before the double dereference. A failure yields -1, which then
  // also fails the comparison at the caller.
  auto count = [&] {
    auto v = repo_->EntitiesVersion(Ctx());
    EXPECT_TRUE(v && *v) << (v ? "no count" : v.error().message());
    return v && *v ? **v : -1;
  };
  // Later expectations are relative to this value, so the test doesn't depend on what the count
  // starts at.
  const int64_t before = count();
  auto a = repo_->pool().Acquire(Ctx());
  auto b = repo_->pool().Acquire(Ctx());
  ASSERT_TRUE(a && b);

  // A writes first and stays open; B, at either isolation level, neither waits for A nor
  // counts A's change (a lock wait fails it at once).
  ASSERT_TRUE((*a)->ExecScript(Ctx(), "BEGIN; INSERT INTO rag_entities (entity_key) VALUES ('from-a')"));
  // The count is read from outside A's transaction, so the open insert must not show yet.
  EXPECT_EQ(count(), before);
  // With lock_timeout a wait for A turns into an error within a second instead of hanging the
  // test. A count kept in one shared row would fail here, because A's transaction would hold that
  // row's lock.
  auto st = (*b)->ExecScript(Ctx(),
                             "BEGIN; SET LOCAL lock_timeout = '1s'; "
                             "INSERT INTO rag_entities (entity_key) VALUES ('from-b'); COMMIT");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count(), before + 1);
  // Repeatable read is the stricter case: updating a row that another transaction changed after
  // the snapshot is an error at that level, not just a wait.
  st = (*b)->ExecScript(Ctx(),
                        "BEGIN ISOLATION LEVEL REPEATABLE READ; SET LOCAL lock_timeout = '1s'; "
                        "UPDATE rag_entities SET enabled = FALSE WHERE entity_key = 'from-b'; COMMIT");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count(), before + 2);
  // A commits after B: its change is counted then.
  ASSERT_TRUE((*a)->ExecScript(Ctx(), "COMMIT"));
  EXPECT_EQ(count(), before + 3);
  // A change rolled back is never counted; a statement that changes nothing counts nothing.
  ASSERT_TRUE((*a)->ExecScript(Ctx(), "BEGIN; DELETE FROM rag_entities WHERE entity_key = 'from-a'; ROLLBACK"));
  // The key exists by now, so the conflict clause skips the row. The statement runs and commits,
  // yet the count must stay at before + 3.
  Exec("INSERT INTO rag_entities (entity_key) VALUES ('from-a') ON CONFLICT DO NOTHING");
  EXPECT_EQ(count(), before + 3);

  // The rows behind the count are folded as writers go: their number stays small.
  for (int i = 0; i < 20; ++i) Exec("UPDATE rag_entities SET aliases = '{x" + std::to_string(i) + "}'");
  // The 20 updates add 20 to the earlier 3. Each one changes both from-a and from-b, so the count
  // goes up per statement, not per row.
  EXPECT_EQ(count(), before + 23);
  // After 23 counted changes a single row is left, so folding must have kept the sum while it
  // removed rows.
  EXPECT_EQ(Rows("SELECT count(*)::text FROM rag_entities_changes")[0], "1");
}

// The table starts with a kafka row that an administrator owns, and the write brings another
// kafka. The test follows both, together with a repeated key and awkward aliases, through the
// three listing calls.
TEST_F(GraphStoreTest, EntitiesAreInsertedOnceAndListedByKey) {
  Exec(
      "INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled) "
      "VALUES ('kafka', 'system', '{Apache Kafka}', 'admin', 'pending', FALSE)");
  Entity fresh{
      .Key = "billing-api", .Kind = "service", .Origin = "mermaid", .ReviewStatus = "approved", .Enabled = true};
  Entity again{.Key = "kafka", .Kind = "service", .Origin = "mermaid", .ReviewStatus = "approved", .Enabled = true};
  // The aliases cover what is special in a PostgreSQL array literal: space, quote, comma, braces
  // and backslash. The word NULL would be read as a null element if it were not quoted, and an
  // empty string needs quotes to exist at all.
  Entity pending{.Key = "zeta",
                 .Kind = "service",
                 .Aliases = {"z one", "z\"two", "a,b", "{c}", "back\\slash", "NULL", ""},
                 .Origin = "llm",
                 .ReviewStatus = "pending",
                 .Enabled = true};
  Entity freshAgain = fresh;  // a key listed twice keeps its first form
  freshAgain.Kind = "system";
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", {}, {fresh, again, pending, freshAgain}));

  auto all = repo_->ListEntities(Ctx(), false);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> keys;
  for (const auto& e : *all) keys.push_back(e.Key);
  // Sorted by key: kafka was inserted first but comes second. The indexes used below rely on this
  // order.
  EXPECT_THAT(keys, ElementsAre("billing-api", "kafka", "zeta"));
  const Entity& kafka = (*all)[1];  // the existing row is untouched
  EXPECT_EQ(kafka.Kind, "system");
  EXPECT_THAT(kafka.Aliases, ElementsAre("Apache Kafka"));
  EXPECT_EQ(kafka.Origin, "admin");
  EXPECT_EQ(kafka.ReviewStatus, "pending");
  EXPECT_FALSE(kafka.Enabled);
  // The same strings come back, so the quoting done when writing and the parsing done when reading
  // agree with each other.
  EXPECT_THAT((*all)[2].Aliases, ElementsAre("z one", "z\"two", "a,b", "{c}", "back\\slash", "NULL", ""));
  EXPECT_THAT((*all)[0].Aliases, IsEmpty());
  // The kind is still service, though the same write listed billing-api again later as a system.
  EXPECT_EQ((*all)[0].Kind, "service");

  auto approved = repo_->ListEntities(Ctx(), true);
  ASSERT_TRUE(approved);
  // With true the listing wants an entity both approved and enabled. That drops kafka, which is
  // pending and disabled, and zeta, which is enabled but still pending.
  ASSERT_EQ(approved->size(), 1u);
  EXPECT_EQ((*approved)[0].Key, "billing-api");

  // What the extractors other than "dictionary" need: the disabled and the pending ones.
  auto unapproved = repo_->ListUnapprovedEntities(Ctx());
  ASSERT_TRUE(unapproved) << unapproved.error().message();
  keys.clear();
  for (const auto& e : *unapproved) keys.push_back(e.Key);
  EXPECT_THAT(keys, ElementsAre("kafka", "zeta"));
  // The narrow query must read aliases just like the full listing does, so zeta's difficult
  // aliases are compared across the two.
  EXPECT_EQ((*unapproved)[1].Aliases, (*all)[2].Aliases);
}

// Edges and entities of one write share a transaction. Each refused write here also contains valid
// parts, such as page:Y or new-one, and none of them may remain.
TEST_F(GraphStoreTest, FailedWriteKeepsPreviousGraph) {
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "A", {E("page:A", "page:X", "links_to")}, {}));
  Entity ent{.Key = "new-one", .Kind = "service", .Origin = "mermaid", .ReviewStatus = "approved", .Enabled = true};
  // Invalid UTF-8 makes the server refuse the second edge.
  auto st =
      repo_->WritePageGraph(Ctx(), "A", {E("page:A", "page:Y", "links_to"), E("page:A", "page:\xff", "x")}, {ent});
  // The byte 0xff can't occur in UTF-8, so the second edge fails after the first was acceptable.
  // The prefix of the message tells which step of the write failed.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("insert edge: "));
  EXPECT_THAT(Rows(kEdgesOf), ElementsAre("A page:A -links_to-> page:X w=1.0000 label=<null>"));
  EXPECT_THAT(Rows("SELECT entity_key FROM rag_entities"), IsEmpty());

  // The refused entity is named, wherever it stands among the others, and none is kept.
  st = repo_->WritePageGraph(Ctx(), "A", {E("page:A", "page:Y", "links_to")},
                             {ent, Entity{.Key = "bad\xfe", .Kind = "service"}, ent});
  ASSERT_FALSE(st);
  // The message carries the key as given, bad byte included, so the caller can tell which entity
  // was refused. The valid entity stands before and after it to show that the position doesn't
  // matter.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("upsert entity bad\xfe: "));
  EXPECT_THAT(st.error().message(), HasSubstr("UTF8"));
  EXPECT_THAT(Rows(kEdgesOf), ElementsAre("A page:A -links_to-> page:X w=1.0000 label=<null>"));
  EXPECT_THAT(Rows("SELECT entity_key FROM rag_entities"), IsEmpty());

  // A weight outside the range of the stored REAL.
  st = repo_->WritePageGraph(Ctx(), "A", {E("page:A", "page:Y", "links_to", 1e300)}, {});
  // REAL reaches only to about 3.4e38, so 1e300 has no stored form. The write must report that
  // rather than store infinity or a default weight.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("insert edge: "));
}

// A link by title points at a placeholder node until a page with that title is known. Space and
// title together form the key, and the title is trimmed and lowercased, so "  Release Notes " and
// "Release Notes" meet.
TEST_F(GraphStoreTest, TitleLinksResolveAtWriteAndLater) {
  ASSERT_TRUE(repo_->SavePageSource(
      Ctx(),
      PageSource{.PageID = "10", .SpaceKey = "DOC", .Title = "  Release Notes ", .Format = "xhtml", .Body = "x"}));
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "20",
                                    {E("page:20", TitleNode("DOC", "Release Notes"), "links_to"),
                                     E("page:20", TitleNode("DOC", "Later Page"), "links_to"),
                                     E("page:20", TitleNode("OPS", "Release Notes"), "links_to")},
                                    {}));
  // Page 10 is stored already, so its link resolves during the write. Later Page is unknown so
  // far, and the OPS link stays a placeholder because the page of that title is in DOC.
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges ORDER BY id"),
              ElementsAre("page:10", "ptitle:DOC/later page", "ptitle:OPS/release notes"));

  ASSERT_TRUE(repo_->SavePageSource(
      Ctx(), PageSource{.PageID = "30", .SpaceKey = "DOC", .Title = "Later Page", .Format = "xhtml", .Body = "x"}));
  // The odd spacing and case are on purpose: " Later PAGE" has to reach the node ptitle:DOC/later
  // page.
  ASSERT_TRUE(repo_->ResolveTitleNode(Ctx(), "DOC", " Later PAGE", "30"));
  // The edge is changed in place and keeps its position by id. The OPS placeholder is untouched,
  // as its space differs.
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges ORDER BY id"),
              ElementsAre("page:10", "page:30", "ptitle:OPS/release notes"));
}

TEST_F(GraphStoreTest, RecordsTheInputsFingerprintOfTheWrite) {
  ASSERT_TRUE(repo_->SavePageSource(
      Ctx(), PageSource{.PageID = "10", .SpaceKey = "DOC", .Title = "T", .Format = "xhtml", .Body = "x"}));
  // Returns the fingerprint recorded for page 10. On failure it returns a text that matches none
  // of the expected values, so the comparison fails too.
  auto recorded = [&] {
    auto states = repo_->GetPageGraphStates(Ctx(), {{"10", {}}});
    EXPECT_TRUE(states) << states.error().message();
    return states && states->size() == 1 ? states->front().Recorded : "<error>";
  };
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "10", {E("page:10", "page:X", "links_to")}, {}));
  // A write without options leaves an empty fingerprint, not an error or a missing state.
  EXPECT_EQ(recorded(), "");

  WriteOptions options;
  // The store gives the text back as it was passed; the test treats it as opaque.
  options.Inputs = "entities 3/link";
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "10", {E("page:10", "page:Y", "links_to")}, {}, options));
  EXPECT_EQ(recorded(), "entities 3/link");
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("page:Y"));
}

class BPMNRevisionTest : public GraphDBTest {
 protected:
  // Seeds bpmn-1 with hash h1 and bpmn-2 with hash h2, marked deleted. The stored hash is what a
  // write's BPMNRevision is checked against.
  void SetUp() override {
    GraphDBTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked before the database is used here.
    if (HasFatalFailure() || IsSkipped()) return;
    Exec(
        "INSERT INTO rag_bpmn_sources (page_id, source_id, space_key, identity, xml_hash, xml, title, url, version) "
        "VALUES ('bpmn-1', 'src', 'BPMN', 'p1', 'h1', '<x/>', 't', 'u', 1),"
        "       ('bpmn-2', 'src', 'BPMN', 'p2', 'h2', '<x/>', 't', 'u', 1)");
    Exec("UPDATE rag_bpmn_sources SET is_deleted = TRUE WHERE page_id = 'bpmn-2'");
    // This edge is the witness for refused writes: if it is still there, the write changed
    // nothing.
    ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "bpmn-1", {E("page:bpmn-1", "entity:old", "contains")}, {}));
  }
};

TEST_F(BPMNRevisionTest, WritesOnlyUnderTheStoredRevision) {
  // The stored hash is h1, so h0 stands for a graph computed from a revision that has since been
  // replaced.
  auto changed = repo_->WritePageGraph(Ctx(), "bpmn-1", {E("page:bpmn-1", "entity:new", "contains")}, {},
                                       {.BPMNRevision = "h0"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "BPMN graph revision changed");
  // Callers can recognise this case by the error value and needn't compare message texts.
  EXPECT_TRUE(changed.error().Is(repository::ErrBPMNRevisionChanged));
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("entity:old"));

  // The hash h2 is the right one, so the refusal comes from the deletion mark alone: the locking
  // query finds no live row.
  auto deleted = repo_->WritePageGraph(Ctx(), "bpmn-2", {}, {}, {.BPMNRevision = "h2"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "lock BPMN graph revision: no rows in result set");

  auto missing = repo_->WritePageGraph(Ctx(), "bpmn-9", {}, {}, {.BPMNRevision = "h9"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("lock BPMN graph revision: "));

  // With the stored hash h1 the same write goes through and replaces the old edge.
  ASSERT_TRUE(repo_->WritePageGraph(Ctx(), "bpmn-1", {E("page:bpmn-1", "entity:new", "contains")}, {},
                                    {.BPMNRevision = "h1"}));
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("entity:new"));
}

TEST_F(BPMNRevisionTest, WithoutRevisionTheSourcesTableIsNeverRead) {
  // Another session holds the table exclusively: a revision check would wait for it.
  auto other = repository::pg::Conn::Connect(Ctx(), db_->url());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->Exec(Ctx(), "BEGIN"));
  // ACCESS EXCLUSIVE conflicts with every other lock mode, including the one a plain SELECT takes,
  // so any read of the table would block.
  ASSERT_TRUE((*other)->Exec(Ctx(), "LOCK TABLE rag_bpmn_sources IN ACCESS EXCLUSIVE MODE"));

  // The deadline turns an unwanted wait into a failed write after 2 seconds instead of a test that
  // hangs.
  auto quick = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  EXPECT_TRUE(repo_->WritePageGraph(quick, "bpmn-1", {E("page:bpmn-1", "entity:free", "contains")}, {}));

  // The counterpart that proves the lock works: with a revision the write has to read the table,
  // waits, and fails when its 500 ms are over.
  auto blocked = repo_->WritePageGraph(base::WithTimeout(base::Background(), std::chrono::milliseconds(500)),
                                       "bpmn-1", {}, {}, {.BPMNRevision = "h1"});
  EXPECT_FALSE(blocked);
  ASSERT_TRUE((*other)->Exec(Ctx(), "ROLLBACK"));
  // The blocked write carried no edges and would have cleared the page, so the remaining edge
  // shows that it had no effect.
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("entity:free"));
}

// Counts the store calls of an enrichment and passes them to the real repository.
class CountingStore : public Store {
 public:
  // Keeps a reference only, so the wrapped store must outlive this object.
  explicit CountingStore(Store& inner) : inner_(inner) {}
  base::Result<std::vector<Entity>> ListEntities(const base::Context& ctx, bool only_enabled) override {
    ++lists;
    // The enricher has to ask for disabled entities too, because they still block mentions and
    // edges of their names.
    EXPECT_FALSE(only_enabled);
    return inner_.ListEntities(ctx, only_enabled);
  }
  base::Status ResolveTitleNode(const base::Context& ctx, const std::string& space, const std::string& title,
                                const std::string& page_id) override {
    ++resolves;
    return inner_.ResolveTitleNode(ctx, space, title, page_id);
  }
  base::Status WritePageGraph(const base::Context& ctx, const std::string& page_id, const std::vector<Edge>& edges,
                              const std::vector<Entity>& entities, const WriteOptions& options) override {
    ++writes;
    return inner_.WritePageGraph(ctx, page_id, edges, entities, options);
  }
  int lists = 0, resolves = 0, writes = 0;

 private:
  Store& inner_;
};

using EnricherTest = GraphDBTest;

// The list of extractors holds an unregistered name and a duplicate; neither may make the run
// fail. The callback captures names by reference, so assigning a new list changes what the next
// enrichment runs.
TEST_F(EnricherTest, RunsNamedExtractorsAndWritesTheirGraph) {
  CountingStore store(*repo_);
  std::vector<std::string> names = {"mermaid", "unknown", "mermaid"};
  int asked = 0;
  auto enricher = NewEnricher(store, [&](const base::Context&) {
    ++asked;
    return names;
  });
  Page page{.PageID = "p1",
            .SpaceKey = "DOC",
            .Title = "Architecture",
            .Format = "markdown",
            .Body = "```mermaid\ngraph LR\norders-api --> billing-api\n```\n"};
  std::vector<model::Chunk> chunks = {TextChunk("p1-001", "orders-api --> billing-api")};

  // No chunks: nothing is read or written.
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, {}));
  // The sum also includes the callback: with no chunks even the extractor names are not asked for.
  EXPECT_EQ(store.lists + store.writes + store.resolves + asked, 0);

  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(store.lists, 1);
  EXPECT_EQ(store.resolves, 0);  // markdown pages never resolve title nodes
  EXPECT_EQ(Rows("SELECT count(*)::text FROM rag_graph_edges WHERE page_id = 'p1'"), std::vector<std::string>{"6"});
  EXPECT_THAT(Rows("SELECT entity_key FROM rag_entities ORDER BY 1"), ElementsAre("billing-api", "orders-api"));

  // No registered extractor: the write still happens and clears the page's edges.
  names = {"unknown"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  // Two writes in total, one for each enrichment that had chunks. Skipping the second because it
  // found nothing would leave the six old edges in place.
  EXPECT_EQ(store.writes, 2);
  EXPECT_EQ(Rows("SELECT count(*)::text FROM rag_graph_edges"), std::vector<std::string>{"0"});
}

// A store that also answers the narrow dictionary query itself, as the repository does.
class NarrowCountingStore : public CountingStore {
 public:
  // Passes the store to the base and keeps its own reference as well, since the base's inner_ is
  // private.
  explicit NarrowCountingStore(Store& inner) : CountingStore(inner), inner_(inner) {}
  // With this override the enricher's narrow reads show up in their own counter, apart from the
  // full listings counted in lists.
  base::Result<std::vector<Entity>> ListUnapprovedEntities(const base::Context& ctx) override {
    ++unapproved;
    return inner_.ListUnapprovedEntities(ctx);
  }
  int unapproved = 0;

 private:
  Store& inner_;
};

// The same page is enriched twice with different extractors. The seeded rows separate the cases:
// billing-api is approved but disabled, ledger is approved and enabled.
TEST_F(EnricherTest, LoadsApprovedEntitiesOnlyForTheDictionaryExtractor) {
  Exec(
      "INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled) VALUES "
      "('billing-api', 'service', '{}', 'admin', 'approved', FALSE), "
      "('ledger', 'service', '{}', 'admin', 'approved', TRUE)");
  NarrowCountingStore store(*repo_);
  std::vector<std::string> names = {"mermaid", "link"};
  auto enricher = NewEnricher(store, [&](const base::Context&) { return names; });
  Page page{.PageID = "p1",
            .SpaceKey = "DOC",
            .Title = "Architecture",
            .Format = "markdown",
            .Body = "```mermaid\ngraph LR\norders-api --> billing-api\n```\n"};
  std::vector<model::Chunk> chunks = {TextChunk("p1-001", "orders-api calls billing-api and the ledger")};

  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  EXPECT_EQ(store.unapproved, 1);
  // Without the dictionary extractor, approved entities are not loaded. That is also why the
  // chunk's word ledger gives no mention in this run.
  EXPECT_EQ(store.lists, 0);
  // The disabled entity still blocks its mention and the diagram edge.
  EXPECT_THAT(Rows("SELECT rel || ' ' || dst FROM rag_graph_edges ORDER BY 1"),
              ElementsAre("mentions entity:orders-api"));

  names = {"dictionary"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  // The second run needs the approved entities, so it makes the one full listing. Its two found
  // entities, ledger and orders-api, share a chunk and so give a single co_occurs edge.
  EXPECT_EQ(store.lists, 1);
  // The whole dictionary: orders-api, added by the first run, is found too; billing-api is not.
  EXPECT_THAT(Rows("SELECT rel || ' ' || dst FROM rag_graph_edges ORDER BY 1"),
              ElementsAre("co_occurs entity:orders-api", "mentions entity:ledger", "mentions entity:orders-api"));
}

TEST_F(EnricherTest, KeptDictionaryIsReadAgainWhenAWriteBringsAnEntityItLacks) {
  Exec(
      "INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled) VALUES "
      "('ledger', 'service', '{}', 'admin', 'approved', TRUE), "
      "('billing-api', 'service', '{}', 'admin', 'pending', TRUE)");
  NarrowCountingStore store(*repo_);
  std::vector<std::string> names = {"dictionary"};
  // The one hour keep time rules out expiry during the test. This store doesn't pass on the
  // repository's version either, so a new read can only come from what the enricher itself has
  // written.
  auto enricher = NewEnricher(
      store, [&](const base::Context&) { return names; }, std::chrono::hours(1));
  Page text{.PageID = "p1", .SpaceKey = "DOC", .Format = "markdown", .Body = "plain"};
  std::vector<model::Chunk> mentions = {TextChunk("p1-001", "the ledger and orders-api")};
  auto edgesOf = [&](const std::string& page) {
    return Rows("SELECT rel || ' ' || dst FROM rag_graph_edges WHERE page_id = '" + page + "' ORDER BY 1");
  };

  ASSERT_TRUE(enricher->Enrich(Ctx(), text, mentions));
  ASSERT_TRUE(enricher->Enrich(Ctx(), text, mentions));
  // Two enrichments, one read. orders-api stands in the text but is no entity yet, so only ledger
  // is mentioned.
  EXPECT_EQ(store.lists, 1);
  EXPECT_THAT(edgesOf("p1"), ElementsAre("mentions entity:ledger"));

  // A diagram adds orders-api: the next enrichment reads the dictionary again and finds it.
  names = {"mermaid"};
  Page diagram{.PageID = "p2",
               .SpaceKey = "DOC",
               .Format = "markdown",
               .Body = "```mermaid\ngraph LR\norders-api --> ledger\n```\n"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), diagram, {TextChunk("p2-001", "orders-api --> ledger")}));
  EXPECT_EQ(store.unapproved, 1);
  names = {"dictionary"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), text, mentions));
  // The diagram brought orders-api, which the kept dictionary lacked, so it was dropped and read
  // anew although its hour was far from over.
  EXPECT_EQ(store.lists, 2);
  EXPECT_THAT(edgesOf("p1"),
              ElementsAre("co_occurs entity:orders-api", "mentions entity:ledger", "mentions entity:orders-api"));

  // Entities it already holds change nothing; approved ones never outdate the unapproved part.
  names = {"mermaid"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), diagram, {TextChunk("p2-001", "orders-api --> ledger")}));
  names = {"dictionary"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), text, mentions));
  EXPECT_EQ(store.lists, 2);
  names = {"mermaid"};
  ASSERT_TRUE(enricher->Enrich(Ctx(),
                               {.PageID = "p3",
                                .SpaceKey = "DOC",
                                .Format = "markdown",
                                .Body = "```mermaid\ngraph LR\nnew-api --> ledger\n```\n"},
                               {TextChunk("p3-001", "new-api --> ledger")}));
  // Still the first narrow read after three diagram runs: orders-api and new-api were added as
  // approved, so the list of unapproved entities remains valid.
  EXPECT_EQ(store.unapproved, 1);
  names = {"dictionary"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), text, mentions));
  // new-api was missing from the second read, so a third one follows, even though this text
  // doesn't mention new-api.
  EXPECT_EQ(store.lists, 3);
}

// The entity is added by plain SQL behind the enricher's back, so only the age of the kept read
// can bring it in.
TEST_F(EnricherTest, KeptDictionaryIsReadAgainOnceItIsOlderThanItsTime) {
  NarrowCountingStore store(*repo_);
  auto enricher = NewEnricher(
      store, [](const base::Context&) { return std::vector<std::string>{"dictionary"}; },
      std::chrono::milliseconds(50));
  Page page{.PageID = "p1", .SpaceKey = "DOC", .Format = "markdown", .Body = "plain"};
  std::vector<model::Chunk> chunks = {TextChunk("p1-001", "the ledger")};
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  // An administrator's entity is seen once the kept read is old enough.
  Exec(
      "INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled) VALUES "
      "('ledger', 'service', '{}', 'admin', 'approved', TRUE)");
  // 60 ms is longer than the 50 ms keep time, so the read of the first enrichment has expired by
  // the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  EXPECT_EQ(store.lists, 2);
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("entity:ledger"));

  // Without a time to keep it, every enrichment reads it.
  auto everyTime = NewEnricher(store, [](const base::Context&) { return std::vector<std::string>{"dictionary"}; });
  ASSERT_TRUE(everyTime->Enrich(Ctx(), page, chunks));
  ASSERT_TRUE(everyTime->Enrich(Ctx(), page, chunks));
  // The two earlier reads plus one for each of these two runs give 4.
  EXPECT_EQ(store.lists, 4);
}

// CountingStore that also asks the repository's dictionary version.
class VersionedCountingStore : public CountingStore {
 public:
  explicit VersionedCountingStore(Store& inner) : CountingStore(inner), inner_(inner) {}
  // Gives the enricher a count to compare with, so it can notice changes made outside its own
  // writes before the keep time is over.
  base::Result<std::optional<int64_t>> EntitiesVersion(const base::Context& ctx) override {
    return inner_.EntitiesVersion(ctx);
  }

 private:
  Store& inner_;
};

// With an hour to keep the dictionary, each new read below must come from a changed version. All
// changes are made by SQL, not through the enricher.
TEST_F(EnricherTest, KeptDictionaryFollowsEveryChangeOfTheDictionary) {
  Exec(
      "INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled) VALUES "
      "('ledger', 'service', '{}', 'admin', 'approved', TRUE), ('vault', 'service', '{}', 'admin', 'pending', TRUE)");
  VersionedCountingStore store(*repo_);
  auto enricher = NewEnricher(
      store, [](const base::Context&) { return std::vector<std::string>{"dictionary"}; }, std::chrono::hours(1));
  Page page{.PageID = "p1", .SpaceKey = "DOC", .Format = "markdown", .Body = "plain"};
  const std::vector<model::Chunk> chunks = {TextChunk("p1-001", "the ledger, the vault and the books")};
  auto mentions = [&] {
    return Rows("SELECT dst FROM rag_graph_edges WHERE page_id = 'p1' AND rel = 'mentions' ORDER BY 1");
  };
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  EXPECT_EQ(store.lists, 1);  // nothing changed: the kept read serves
  EXPECT_THAT(mentions(), ElementsAre("entity:ledger"));

  struct Case {
    const char* change;
    std::string sql;
    std::vector<std::string> want;
  };
  // The cases build on each other, so their order matters: ledger stays disabled after the first,
  // and vault is approved before it gets an alias. With the alias, vault and books name the same
  // entity, so the mentions stay the same and the read counter shows the change was noticed. The
  // last insert gives only a key and relies on the column defaults.
  const Case cases[] = {
      {"disabled", "UPDATE rag_entities SET enabled = FALSE WHERE entity_key = 'ledger'", {}},
      {"approved", "UPDATE rag_entities SET review_status = 'approved' WHERE entity_key = 'vault'", {"entity:vault"}},
      {"an alias added", "UPDATE rag_entities SET aliases = '{books}' WHERE entity_key = 'vault'", {"entity:vault"}},
      {"removed", "DELETE FROM rag_entities WHERE entity_key = 'vault'", {}},
      {"added", "INSERT INTO rag_entities (entity_key) VALUES ('books')", {"entity:books"}},
  };
  int lists = store.lists;
  for (const auto& c : cases) {
    Exec(c.sql);
    ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks)) << c.change;
    // The expected number goes up by one per case, so both a missed change and a superfluous read
    // fail.
    EXPECT_EQ(store.lists, ++lists) << c.change;
    EXPECT_EQ(mentions(), c.want) << c.change;
  }
  // An insert of entities that exist already changes nothing.
  Exec("INSERT INTO rag_entities (entity_key) VALUES ('books') ON CONFLICT DO NOTHING");
  ASSERT_TRUE(enricher->Enrich(Ctx(), page, chunks));
  EXPECT_EQ(store.lists, lists);
}

// The page that is linked to arrives after the link, so its own enrichment has to turn the
// placeholder into a page node.
TEST_F(EnricherTest, ResolvesTitleNodesOfTitledStoragePages) {
  CountingStore store(*repo_);
  auto enricher = NewEnricher(store, [](const base::Context&) { return std::vector<std::string>{"link"}; });
  Page linking{.PageID = "20",
               .SpaceKey = "DOC",
               .Title = "Index",
               .Format = "xhtml",
               .Body = "<ac:link><ri:page ri:content-title=\"Target Page\" /></ac:link>"};
  ASSERT_TRUE(enricher->Enrich(Ctx(), linking, {TextChunk("20-001", "see target", "20")}));
  EXPECT_EQ(store.resolves, 1);
  // No page called Target Page is known yet, so the link is stored under its space and lowercased
  // title.
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("ptitle:DOC/target page"));

  Page untitled{.PageID = "30", .SpaceKey = "DOC", .Title = "", .Format = "xhtml", .Body = ""};
  ASSERT_TRUE(enricher->Enrich(Ctx(), untitled, {TextChunk("30-001", "x", "30")}));
  // Without a title there is no node to resolve, so the counter stays at 1.
  EXPECT_EQ(store.resolves, 1);

  Page target{.PageID = "40", .SpaceKey = "DOC", .Title = "Target Page", .Format = "xhtml", .Body = ""};
  ASSERT_TRUE(enricher->Enrich(Ctx(), target, {TextChunk("40-001", "x", "40")}));
  EXPECT_EQ(store.resolves, 2);
  // Enriching page 40 rewrote the edge owned by page 20. The target itself has no links, so this
  // remains the only row.
  EXPECT_THAT(Rows("SELECT dst FROM rag_graph_edges"), ElementsAre("page:40"));
}

// Each layer puts its own step in front of the message, so a failure can be traced from the
// enricher down to the store's step.
TEST_F(EnricherTest, WrapsStoreFailures) {
  auto enricher = NewEnricher(*repo_, [](const base::Context&) { return std::vector<std::string>{}; });
  Page page{.PageID = "bpmn-x", .SpaceKey = "DOC", .Format = "bpmn"};
  // No source is stored for bpmn-x, so the revision check fails in the store. An empty extractor
  // list doesn't prevent this, as the write happens anyway.
  auto st = enricher->Enrich(Ctx(), page, {TextChunk("c1", "x")}, {.BPMNRevision = "h"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write page graph: lock BPMN graph revision: "));

  // With the repository closed, the first access to the store fails. The prefix shows that this is
  // the dictionary load, which comes before the write, even when no extractor is named.
  repo_->Close();
  st = enricher->Enrich(Ctx(), page, {TextChunk("c1", "x")});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("load dictionary: "));
}

}  // namespace
}  // namespace lorewell::graph
