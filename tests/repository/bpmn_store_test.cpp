/*
 * Checks how a whole snapshot of BPMN definitions from one source replaces the one before it. A
 * commit first validates the documents without the database, then takes a lock per source and, in
 * one transaction, writes the definition, page source, access list, chunks, vectors and space;
 * definitions missing from the snapshot are soft-deleted. A failure at one page rolls back the
 * whole snapshot, so many tests compare the state before and after. The later tests use a second
 * connection or threads to check ownership and locking between commits.
 */
#include <thread>

#include "support/repo_fixture.h"
#include "support/testdb.h"

namespace lorewell::repository {
namespace {

// The space has to match that of the document the chunk goes into, or validation refuses the
// snapshot.
model::Chunk BChunk(const std::string& page, int pos, const std::string& space = "BPM") {
  auto c = MakeChunk(page, pos);
  c.SpaceKey = space;
  c.ContentType = "text";
  return c;
}

// Builds a valid document whose other values follow from the page ID: "p1" gives identity "id-p1",
// hash "hash-p1-1" and chunks "p1-001", "p1-002". Calling it twice gives the same hash, which
// means an unchanged definition; tests set another hash to mark a change.
BPMNDocument Doc(const std::string& source, const std::string& page, int chunks = 2,
                 std::vector<std::string> principals = {"group:risk"}, const std::string& space = "BPM") {
  BPMNDocument d;
  d.PageID = page;
  d.SourceID = source;
  d.SpaceKey = space;
  d.Identity = "id-" + page;
  d.XMLHash = "hash-" + page + "-1";
  d.XML = "<definitions id=\"" + page + "\"/>";
  d.Title = "Process " + page;
  d.URL = "https://engine/" + page;
  d.Version = 1;
  d.Principals = std::move(principals);
  // Makes the list present even when `chunks` is 0. A present empty list removes the chunks, while
  // an absent one means "keep what is stored".
  d.Chunks.emplace();
  for (int i = 1; i <= chunks; ++i) d.Chunks->push_back(BChunk(page, i, space));
  return d;
}

// Calls the validator directly, so no database is needed. Cases start from a valid snapshot and
// break one rule, and the exact message shows which rule answered and which page, chunk or
// principal it names.
TEST(BPMNValidation, RefusesBadSnapshotsBeforeAnyDatabaseWork) {
  auto ok = Doc("src", "p1");
  struct Case {
    std::string name;
    std::string source = "src";
    std::function<void(std::vector<BPMNDocument>&)> edit;
    std::string want;  // empty: valid
  };
  // Adapts an edit of one document to the whole list, applying it to the first document.
  auto with = [&](std::function<void(BPMNDocument&)> f) {
    return [f](std::vector<BPMNDocument>& docs) { f(docs[0]); };
  };
  std::vector<Case> cases = {
      {"valid", "src", [](auto&) {}, ""},
      {"blank source", "", [](auto&) {}, "invalid BPMN source ID"},
      {"source with blank", "a b", [](auto&) {}, "invalid BPMN source ID"},
      {"source with NEL", "a\u0085", [](auto&) {}, "invalid BPMN source ID"},
      {"page with tab", "src", with([](auto& d) { d.PageID = "p\t1"; }), "invalid BPMN document \"p\\t1\""},
      {"identity with control", "src", with([](auto& d) { d.Identity = "i\x01"; }), "invalid BPMN document \"p1\""},
      {"space of 33 bytes", "src", with([](auto& d) { d.SpaceKey = std::string(33, 'S'); }),
       "invalid BPMN document \"p1\""},
      {"other source", "src", with([](auto& d) { d.SourceID = "other"; }), "invalid BPMN document \"p1\""},
      {"version 0", "src", with([](auto& d) { d.Version = 0; }), "invalid BPMN document \"p1\""},
      {"blank hash", "src", with([](auto& d) { d.XMLHash = " \t"; }), "invalid BPMN document \"p1\""},
      {"blank xml", "src", with([](auto& d) { d.XML = "\n\u00a0"; }), "invalid BPMN document \"p1\""},
      {"no principals", "src", with([](auto& d) { d.Principals.clear(); }),
       "BPMN page \"p1\" requires private principals"},
      {"null metadata", "src", with([](auto& d) { d.Metadata = "null"; }), "BPMN metadata must be a JSON object"},
      {"array metadata", "src", with([](auto& d) { d.Metadata = "[]"; }), "BPMN metadata must be a JSON object"},
      {"broken metadata", "src", with([](auto& d) { d.Metadata = "{\"a\":"; }), "BPMN metadata must be a JSON object"},
      {"object metadata", "src", with([](auto& d) { d.Metadata = "{\"kind\":\"git\"}"; }), ""},
      {"chunk of another page", "src", with([](auto& d) { (*d.Chunks)[1].PageID = "p2"; }),
       "invalid or duplicate BPMN chunk \"p1-002\""},
      {"chunk of another space", "src", with([](auto& d) { (*d.Chunks)[0].SpaceKey = "X"; }),
       "invalid or duplicate BPMN chunk \"p1-001\""},
      {"chunk id with blank", "src", with([](auto& d) { (*d.Chunks)[0].ChunkID = "p1 001"; }),
       "invalid or duplicate BPMN chunk \"p1 001\""},
      {"repeated chunk", "src", with([](auto& d) { (*d.Chunks)[1].ChunkID = "p1-001"; }),
       "invalid or duplicate BPMN chunk \"p1-001\""},
      {"repeated page", "src", [&](auto& docs) { docs.push_back(Doc("src", "p1")); },
       "duplicate BPMN page or identity \"p1\""},
      {"repeated identity", "src",
       [&](auto& docs) {
         // The page IDs differ and the identity alone repeats, so the message names the second
         // document, where the clash is found.
         docs.push_back(Doc("src", "p2"));
         docs[1].Identity = docs[0].Identity;
       },
       "duplicate BPMN page or identity \"p2\""},
      {"chunk repeated across documents", "src",
       [&](auto& docs) {
         // Chunk IDs must be unique across the whole snapshot, not just within their document.
         docs.push_back(Doc("src", "p2"));
         (*docs[1].Chunks)[0].ChunkID = "p1-001";
       },
       "invalid or duplicate BPMN chunk \"p1-001\""},
  };
  // The kind in front of the colon must be exactly "group" or "user" in lower case, and the name
  // may not be empty, a wildcard, or hold blanks or control characters. Capitals in the name
  // itself are accepted, as the first commit test shows.
  for (const char* p : {"group:*", "Group:risk", "user:", "user:a b", "team:x", "group", " group:risk", "user:a\x7f"}) {
    std::string principal = p;
    std::string want = "invalid BPMN principal \"" + principal + "\"";
    // The message quotes its value with escapes, so the control character appears as the four
    // characters \x7f.
    if (principal == "user:a\x7f") want = "invalid BPMN principal \"user:a\\x7f\"";
    // A valid principal stands in front of the bad one, so a check of the first entry alone would
    // not be enough.
    cases.push_back({"principal " + principal, "src", with([principal](auto& d) {
                       d.Principals = {"group:ok", principal};
                     }),
                     want});
  }
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit cannot leak into the next.
    std::vector<BPMNDocument> docs = {ok};
    c.edit(docs);
    auto st = validateBPMNSnapshot(c.source, docs);
    if (c.want.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    else
      EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
  // An empty snapshot is valid: it is how a source removes its definitions.
  EXPECT_TRUE(validateBPMNSnapshot("src", {}));
  auto d = ok;
  // The longest space key allowed, 32 bytes; the case with 33 is refused above. The chunks must
  // follow the document's space to stay valid.
  d.SpaceKey = std::string(32, 'S');
  for (auto& ch : *d.Chunks) ch.SpaceKey = d.SpaceKey;
  EXPECT_TRUE(validateBPMNSnapshot("src", {d}));
}

// Commits against a real database and compares the tables directly.
class BPMNStore : public RepoTest {
 protected:
  base::Status Commit(const std::string& source, const std::vector<BPMNDocument>& docs) {
    return repo_->ReplaceBPMNSnapshot(Ctx(), source, docs);
  }
  // Everything the index holds for the page, for before/after comparisons.
  std::string PageState(const std::string& page) {
    // Joins the page's rows from six tables into one string, so a single comparison shows whether
    // a refused commit left something behind. Embeddings enter as md5 to keep the string short.
    // concat_ws skips the NULL that string_agg gives for no rows, so a page without rows yields
    // just the edge count, "0".
    return Q(
        "SELECT concat_ws(' | ', "
        "(SELECT string_agg(s::text, ',') FROM rag_bpmn_sources s WHERE page_id = '" +
        page +
        "'), "
        "(SELECT string_agg(chunk_id || ':' || is_deleted || ':' || title || ':' || coalesce(md5(embedding::text), "
        "'-'), ',' ORDER BY chunk_id) FROM rag_chunks WHERE page_id = '" +
        page +
        "'), "
        "(SELECT string_agg(v.chunk_id, ',' ORDER BY v.chunk_id) FROM rag_vectors_active v JOIN rag_chunks c USING "
        "(chunk_id) WHERE c.page_id = '" +
        page +
        "'), "
        "(SELECT string_agg(level || '=' || principals::text, ',') FROM rag_page_acl WHERE page_id = '" +
        page +
        "'), "
        "(SELECT string_agg(format || ':' || title, ',') FROM rag_page_sources WHERE page_id = '" +
        page +
        "'), "
        "(SELECT count(*)::text FROM rag_graph_edges WHERE page_id = '" +
        page + "'))");
  }
  // Inserts an edge behind the repository's back, to see later whether a commit keeps or removes
  // it. Its evidence is the page's first chunk.
  void AddEdge(const std::string& page) {
    ASSERT_EQ(Q("INSERT INTO rag_graph_edges (page_id, src, dst, rel, extractor, evidence_chunk_id) VALUES ('" + page +
                "', 'bpmn:a', 'bpmn:b', 'sequence_flow', 'bpmn', '" + page + "-001') RETURNING 1"),
              "1");
  }
  // Success gives an empty string, so comparing with an expected message also fails when the
  // commit went through unexpectedly.
  std::string Err(const base::Status& st) { return st ? "" : st.error().message(); }
};

// Follows two documents into every table a commit writes, then reads them back through the
// repository. Principals are folded to lower case, with repeats removed within a document.
TEST_F(BPMNStore, FirstCommitCreatesThePrivateSpaceOnceAndStoresEverything) {
  auto a = Doc("src", "p1", 2, {"group:Risk", "user:Ann", "group:risk"});
  auto b = Doc("src", "p2", 1, {"group:ops", "group:risk"});
  b.Metadata = "{\"kind\":\"git\",\"git_commit\":\"abc\"}";
  // The message commits again, but it is evaluated just when the first commit has failed, so a
  // passing run commits once.
  ASSERT_TRUE(Commit("src", {a, b})) << Err(Commit("src", {a, b}));

  // The new space is private and takes its roles from the group principals, document by document.
  // p1 gives "risk" once, as its two spellings fold together, and its user gives no role; p2 then
  // adds "ops" and "risk".
  EXPECT_EQ(Q("SELECT name || '|' || is_public || '|' || allowed_roles::text FROM rag_spaces WHERE space_key = 'BPM'"),
            "BPM|false|{risk,ops,risk}");
  // Metadata left unset is stored as an empty object, and given metadata is stored as JSON, hence
  // the blanks after the colons.
  EXPECT_EQ(Q("SELECT string_agg(page_id || ':' || source_id || ':' || identity || ':' || version || ':' || "
              "metadata::text, ',' ORDER BY page_id) FROM rag_bpmn_sources"),
            "p1:src:id-p1:1:{},p2:src:id-p2:1:{\"kind\": \"git\", \"git_commit\": \"abc\"}");
  // The access lists keep users as well as groups, in the order given.
  EXPECT_EQ(Q("SELECT string_agg(page_id || '=' || level || principals::text, ',' ORDER BY page_id) FROM rag_page_acl"),
            "p1=0{group:risk,user:ann},p2=0{group:ops,group:risk}");
  EXPECT_EQ(Q("SELECT string_agg(page_id || ':' || format || ':' || doc_key || ':' || (body = '<definitions id=\"' || "
              "page_id || '\"/>'), ',' ORDER BY page_id) FROM rag_page_sources"),
            "p1:bpmn:id-p1:true,p2:bpmn:id-p2:true");
  EXPECT_EQ(Q("SELECT string_agg(chunk_id || ':' || space_key || ':' || title, ',' ORDER BY chunk_id) FROM rag_chunks"),
            "p1-001:BPM:Process p1,p1-002:BPM:Process p1,p2-001:BPM:Process p2");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_vectors_active"), "3");

  // Three outcomes for a hash: found, not found with its own error, and an ID that is refused as
  // malformed.
  auto hash = repo_->GetBPMNHash(Ctx(), "p1");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, "hash-p1-1");
  auto missing = repo_->GetBPMNHash(Ctx(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  auto bad = repo_->GetBPMNHash(Ctx(), "p 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid BPMN page ID");

  // The chunks are readable under the definition's principals only.
  EXPECT_TRUE(repo_->GetPageChunks(Ctx(), "p1", {})->empty());
  // Without principals the same page looks empty rather than failing, so both sides are checked.
  EXPECT_EQ(repo_->GetPageChunks(Ctx(), "p1", a.Principals)->size(), 2u);
}

// The hash stays "hash-p1-1" and the chunks are absent, so the commit may update just the fields
// around them: title, URL, version and principals. Vectors and edges are costly to rebuild and
// must stay as they are.
TEST_F(BPMNStore, UnchangedDefinitionKeepsChunksVectorsAndEdges) {
  ASSERT_TRUE(Commit("src", {Doc("src", "p1")}));
  AddEdge("p1");
  std::string vectors =
      Q("SELECT string_agg(chunk_id || md5(embedding::text), ',' ORDER BY chunk_id) FROM rag_vectors_active");

  auto d = Doc("src", "p1");
  // Absent, not empty: this tells the commit to keep the stored chunks.
  d.Chunks.reset();
  d.Title = "Renamed";
  d.URL = "https://engine/p1/v2";
  d.Version = 2;
  d.Principals = {"group:audit"};
  ASSERT_TRUE(Commit("src", {d})) << Err(Commit("src", {d}));
  EXPECT_EQ(Q("SELECT string_agg(chunk_id || ':' || title || ':' || url || ':' || version || ':' || is_deleted, ',' "
              "ORDER BY chunk_id) FROM rag_chunks"),
            "p1-001:Renamed:https://engine/p1/v2:2:false,p1-002:Renamed:https://engine/p1/v2:2:false");
  EXPECT_EQ(Q("SELECT string_agg(chunk_id || md5(embedding::text), ',' ORDER BY chunk_id) FROM rag_vectors_active"),
            vectors);
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges WHERE page_id = 'p1'"), "1");
  EXPECT_EQ(Q("SELECT principals::text FROM rag_page_acl WHERE page_id = 'p1'"), "{group:audit}");
  EXPECT_EQ(Q("SELECT title || ':' || version FROM rag_bpmn_sources"), "Renamed:2");
  EXPECT_EQ(Q("SELECT title FROM rag_page_sources"), "Renamed");

  // The same again: the chunk rows already hold these values and are not rewritten.
  const std::string versions = Q("SELECT string_agg(xmin::text, ',' ORDER BY chunk_id) FROM rag_chunks");
  // PostgreSQL's xmin holds the transaction that wrote a row version. An update would change it
  // even with equal values, so equal xmin values prove that the chunk rows were left alone.
  ASSERT_TRUE(Commit("src", {d}));
  EXPECT_EQ(Q("SELECT string_agg(xmin::text, ',' ORDER BY chunk_id) FROM rag_chunks"), versions);
}

// Leaving out the chunks is a claim that the stored ones still fit. It is refused where that
// cannot hold: the definition is new, its hash has changed, or it was removed, even though the
// removed one has the same hash.
TEST_F(BPMNStore, AbsentChunksNeedAnUnchangedLiveDefinition) {
  const std::string want = "persist BPMN page \"p1\": nil chunks require unchanged live BPMN page";
  auto absent = Doc("src", "p1");
  absent.Chunks.reset();
  // A new definition.
  EXPECT_EQ(Err(Commit("src", {absent})), want);
  // The space would have been created earlier in the same transaction, so its absence shows that
  // the failure at the page undid that too.
  EXPECT_EQ(Q("SELECT count(*) FROM rag_spaces WHERE space_key = 'BPM'"), "0");  // rolled back

  ASSERT_TRUE(Commit("src", {Doc("src", "p1")}));
  std::string before = PageState("p1");
  // A changed hash.
  auto changed = absent;
  // One digit in the hash is enough; the text of the definition stays the same here.
  changed.XMLHash = "hash-p1-2";
  EXPECT_EQ(Err(Commit("src", {changed})), want);
  EXPECT_EQ(PageState("p1"), before);
  // A removed definition.
  ASSERT_TRUE(Commit("src", {}));
  EXPECT_EQ(Err(Commit("src", {absent})), want);
}

// A present empty list is a valid change: the definition stays live under its new hash, and its
// chunks go with their vectors and edges.
TEST_F(BPMNStore, PresentEmptyChunksRemoveTheDefinitionsChunks) {
  ASSERT_TRUE(Commit("src", {Doc("src", "p1", 3)}));
  AddEdge("p1");
  auto d = Doc("src", "p1", 0);
  d.XMLHash = "hash-p1-2";
  ASSERT_TRUE(Commit("src", {d}));
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_vectors_active"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges"), "0");
  EXPECT_EQ(*repo_->GetBPMNHash(Ctx(), "p1"), "hash-p1-2");
}

// With new chunks the old set is replaced: the third chunk disappears, and the edges go because
// they were drawn from the old chunks. In the second half the page comes back with one chunk after
// a removal, so the soft-deleted p1-002 must be deleted for good.
TEST_F(BPMNStore, ChangedChunksReplaceVectorsAndEdges) {
  ASSERT_TRUE(Commit("src", {Doc("src", "p1", 3)}));
  AddEdge("p1");
  auto d = Doc("src", "p1", 2);
  d.XMLHash = "hash-p1-2";
  (*d.Chunks)[1].Embedding.clear();  // a chunk without a vector drops its old vector row
  ASSERT_TRUE(Commit("src", {d}));
  EXPECT_EQ(Q("SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM rag_chunks"), "p1-001,p1-002");
  EXPECT_EQ(Q("SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM rag_vectors_active"), "p1-001");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges"), "0");

  // Removed, and back with fewer chunks: the soft-deleted rows it no longer has go too.
  ASSERT_TRUE(Commit("src", {}));
  auto back = Doc("src", "p1", 1);
  back.XMLHash = "hash-p1-3";
  ASSERT_TRUE(Commit("src", {back}));
  EXPECT_EQ(Q("SELECT string_agg(chunk_id || ':' || is_deleted, ',' ORDER BY chunk_id) FROM rag_chunks"),
            "p1-001:false");
}

// A snapshot is the full list of a source: leaving p1 out removes it, while "other" and its page
// q1 are not touched.
TEST_F(BPMNStore, EmptySnapshotRemovesTheSourceAndALaterOneRevivesIt) {
  ASSERT_TRUE(Commit("src", {Doc("src", "p1"), Doc("src", "p2")}));
  ASSERT_TRUE(Commit("other", {Doc("other", "q1")}));
  AddEdge("p1");
  ASSERT_TRUE(Commit("src", {Doc("src", "p2")}));
  EXPECT_EQ(Q("SELECT string_agg(page_id || ':' || is_deleted || ':' || (deleted_at IS NOT NULL), ',' ORDER BY "
              "page_id) FROM rag_bpmn_sources"),
            "p1:true:true,p2:false:false,q1:false:false");
  EXPECT_EQ(
      Q("SELECT string_agg(chunk_id || ':' || is_deleted, ',' ORDER BY chunk_id) FROM rag_chunks WHERE page_id = 'p1'"),
      "p1-001:true,p1-002:true");
  // Removal is soft for the definition and its chunk rows, whereas the vectors, the page source
  // and the edges are deleted outright.
  EXPECT_EQ(Q("SELECT count(*) FROM rag_vectors_active v JOIN rag_chunks c USING (chunk_id) WHERE c.page_id = 'p1'"),
            "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_sources WHERE page_id = 'p1'"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges WHERE page_id = 'p1'"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_acl WHERE page_id = 'p1'"), "1");  // access lists stay
  EXPECT_TRUE(base::Is(repo_->GetBPMNHash(Ctx(), "p1").error(), ErrNotFound));

  ASSERT_TRUE(Commit("src", {}));
  EXPECT_EQ(Q("SELECT string_agg(page_id, ',' ORDER BY page_id) FROM rag_bpmn_sources WHERE NOT is_deleted"), "q1");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE NOT is_deleted"), "2");  // q1's

  // Back again: the row is revived and the chunks come in full.
  ASSERT_TRUE(Commit("src", {Doc("src", "p1")}));
  EXPECT_EQ(
      Q("SELECT is_deleted::text || coalesce(deleted_at::text, 'null') FROM rag_bpmn_sources WHERE page_id = 'p1'"),
      "falsenull");
  // Reviving must clear both deletion marks, the flag and the time.
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = 'p1' AND NOT is_deleted AND deleted_at IS NULL"), "2");
  EXPECT_EQ(*repo_->GetBPMNHash(Ctx(), "p1"), "hash-p1-1");
}

// A caller that gets the stored hash may send the definition without chunks, so the hash must not
// be reported once one of its chunks is gone.
TEST_F(BPMNStore, HashIsReportedOnlyWhileTheChunksAreIntact) {
  ASSERT_TRUE(Commit("src", {Doc("src", "p1"), Doc("src", "p2")}));
  // Marks one of two chunks behind the repository's back; the definition's own row still looks
  // live.
  ASSERT_EQ(Q("UPDATE rag_chunks SET is_deleted = TRUE WHERE chunk_id = 'p1-002' RETURNING 1"), "1");
  EXPECT_TRUE(base::Is(repo_->GetBPMNHash(Ctx(), "p1").error(), ErrNotFound));
  // Many at once: just the live definitions with intact chunks.
  auto hashes = repo_->GetBPMNHashes(Ctx(), {"p1", "p2", "nope"});
  ASSERT_TRUE(hashes) << hashes.error().message();
  // Pages without a usable hash are left out of the map and are no error.
  EXPECT_EQ(*hashes, (std::map<std::string, std::string, std::less<>>{{"p2", "hash-p2-1"}}));
  // A malformed ID fails the whole call, valid neighbours included.
  EXPECT_EQ(repo_->GetBPMNHashes(Ctx(), {"p2", "p 1"}).error().message(), "invalid BPMN page ID");
  // A failed read is not "not found".
  auto [done, cancel] = base::WithCancel(Ctx());
  // Cancelled before the read starts, so the failure does not depend on timing.
  cancel();
  auto failed = repo_->GetBPMNHash(done, "p1");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::Is(failed.error(), ErrNotFound));
  EXPECT_EQ(failed.error().message(), "get BPMN hash: context canceled");
  // Nor does a snapshot start on a context that is already done.
  EXPECT_EQ(Err(repo_->ReplaceBPMNSnapshot(done, "src", {Doc("src", "p1")})), "begin BPMN snapshot: context canceled");
}

// A page belongs to the source that first stored it, and a chunk ID to its page. A commit that
// breaks this is refused as a whole, and the rightful owner's rows stay as they were.
TEST_F(BPMNStore, OwnershipGuards) {
  ASSERT_TRUE(Commit("a", {Doc("a", "p1")}));
  std::string a_state = PageState("p1");
  // The definition moves to another source: refused, both snapshots unchanged.
  ASSERT_TRUE(Commit("b", {Doc("b", "p9")}));
  EXPECT_EQ(Err(Commit("b", {Doc("b", "p1")})), "persist BPMN page \"p1\": page belongs to another BPMN source");
  EXPECT_EQ(PageState("p1"), a_state);
  // The refused snapshot no longer listed p9, so p9 would have been removed had part of it been
  // applied.
  EXPECT_EQ(Q("SELECT is_deleted FROM rag_bpmn_sources WHERE page_id = 'p9'"), "f");

  // A page id of a Confluence page, in any of its tables.
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "123", {MakeChunk("123", 1)}));
  // The pages occupy different tables: 123 has live chunks, 124 an access list, 125 a page source
  // and 126 soft-deleted chunks. A check that missed one of these tables would let its page
  // through.
  ASSERT_TRUE(repo_->SetPageACL(Ctx(), "124", {{"group:x"}}));
  ASSERT_TRUE(repo_->SavePageSource(Ctx(), PageSource{"125", "DOC", "T", "xhtml", "<p/>", "", "", {}}));
  ASSERT_TRUE(repo_->ReplacePageChunks(Ctx(), "126", {MakeChunk("126", 1)}));
  ASSERT_TRUE(repo_->SoftDeletePage(Ctx(), "126"));  // only soft-deleted chunks are left
  for (const char* page : {"123", "124", "125", "126"})
    EXPECT_EQ(Err(Commit("a", {Doc("a", "p1"), Doc("a", page)})),
              std::string("persist BPMN page \"") + page + "\": page ID already belongs to a non-BPMN document");

  // A chunk id that belongs to another page.
  std::string confluence = Q("SELECT chunk_text || title FROM rag_chunks WHERE chunk_id = '123-001'");
  // The page is new and valid in itself; its second chunk uses an ID owned by page 123, which a
  // plain upsert would overwrite.
  auto d = Doc("a", "p2");
  (*d.Chunks)[1].ChunkID = "123-001";
  EXPECT_EQ(Err(Commit("a", {Doc("a", "p1"), d})),
            "persist BPMN page \"p2\": chunk \"123-001\" belongs to another page");
  EXPECT_EQ(Q("SELECT chunk_text || title FROM rag_chunks WHERE chunk_id = '123-001'"), confluence);
  EXPECT_EQ(Q("SELECT count(*) FROM rag_bpmn_sources WHERE page_id = 'p2'"), "0");
  EXPECT_EQ(PageState("p1"), a_state);
}

// p9 goes along to show that the loser's other page is rolled back too.
TEST_F(BPMNStore, NewPageRacedByAnotherSourceIsRefusedAtTheUpsert) {
  // Another source's commit has inserted the same new page id but not committed yet: the
  // row lock finds nothing, so the upsert is what must refuse the page once that commit ends.
  auto other = pg::Conn::Connect(Ctx(), db_->url());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec(Ctx(), "BEGIN"));
  // Left uncommitted: other sessions cannot read the row, but an insert of the same page ID has to
  // wait for this transaction to end.
  ASSERT_TRUE((*other)->Exec(Ctx(),
                             "INSERT INTO rag_bpmn_sources (page_id, source_id, space_key, identity, xml_hash, "
                             "xml, title, url, version) VALUES ('p1', 'a', 'BPM', 'id-p1', 'hash-a', '<a/>', "
                             "'A', '', 1)"));
  base::Status raced;
  // The commit runs in its own thread because it blocks until the other transaction ends below.
  std::thread loser([&] { raced = Commit("b", {Doc("b", "p9"), Doc("b", "p1")}); });
  bool waiting = false;
  // Polls for up to 200 * 25 ms = 5 s until one session waits for a lock. Committing sooner could
  // let the loser find the row in its first check, and the upsert would go untested.
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = Q("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "wait_event_type = 'Lock'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE((*other)->Exec(Ctx(), "COMMIT"));
  // Joined before `raced` is read, as the thread writes it.
  loser.join();
  EXPECT_EQ(Err(raced), "persist BPMN page \"p1\": page belongs to another BPMN source");
  EXPECT_EQ(Q("SELECT string_agg(page_id || ':' || source_id || ':' || xml_hash, ',' ORDER BY page_id) FROM "
              "rag_bpmn_sources"),
            "p1:a:hash-a");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_acl"), "0");
}

// A new space takes its roles from group principals, so a source with users alone cannot create
// one. An existing space must be private, which DOC is not; a prepared private space with a role
// is accepted.
TEST_F(BPMNStore, SpacesForUserOnlyPrincipals) {
  EXPECT_EQ(Err(Commit("src", {Doc("src", "p1", 1, {"user:ann"})})),
            "user-only BPMN source requires preconfigured private space with approved role");
  EXPECT_EQ(Err(Commit("src", {Doc("src", "p1", 1, {"user:ann"}, "DOC")})),
            "BPMN source space \"DOC\" must be private");
  ASSERT_EQ(Q("INSERT INTO rag_spaces (space_key, name, is_public, allowed_roles) VALUES ('BPM', 'Processes', FALSE, "
              "'{approvers}') RETURNING 1"),
            "1");
  ASSERT_TRUE(Commit("src", {Doc("src", "p1", 1, {"user:ann"})}));
  // An existing space is never changed by a commit.
  ASSERT_TRUE(Commit("src", {Doc("src", "p1", 1, {"group:risk"})}));
  // The group of the last commit is not added to the roles: a space that exists keeps its name and
  // roles.
  EXPECT_EQ(Q("SELECT name || allowed_roles::text FROM rag_spaces WHERE space_key = 'BPM'"), "Processes{approvers}");
}

// Commits of one source queue on an advisory lock keyed by the source ID; different sources have
// different keys.
TEST_F(BPMNStore, CommitsOfOneSourceSerialise) {
  // Another session holds the source's lock: the commit waits, gives up with its context, and
  // leaves no open transaction behind.
  auto holder = pg::Conn::Connect(Ctx(), db_->url());
  ASSERT_TRUE(holder);
  // Takes the lock for the session, so it stays held without an open transaction. The key
  // expression must match the one the commit uses, or the commit would not wait.
  ASSERT_TRUE((*holder)->Exec(Ctx(), "SELECT pg_advisory_lock(hashtextextended('src', 762))"));
  // A deadline of 300 ms turns the wait into an error, since the holder does not let go in that
  // time.
  auto st = repo_->ReplaceBPMNSnapshot(base::WithTimeout(base::Background(), std::chrono::milliseconds(300)), "src",
                                       {Doc("src", "p1")});
  ASSERT_FALSE(st);
  // The prefix shows that the commit failed at the lock; what follows comes from the driver and is
  // checked by error kind instead.
  EXPECT_EQ(st.error().message().rfind("lock BPMN source: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  // A session left idle in a transaction would keep its locks and hold up later commits.
  EXPECT_EQ(Q("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in "
              "transaction%'"),
            "0");
  EXPECT_TRUE(Commit("other", {Doc("other", "q1")}));  // other sources are not held up
  // Released before the race below, as both of its commits need this lock.
  ASSERT_TRUE((*holder)->Exec(Ctx(), "SELECT pg_advisory_unlock(hashtextextended('src', 762))"));

  // Two commits racing on two connections: each snapshot is applied whole, one after the
  // other, so exactly one of the two definitions is live afterwards.
  for (int round = 0; round < 5; ++round) {
    // Each thread writes its own slot and the slots are read after both joins, so no further
    // locking is needed.
    base::Status results[2];
    std::thread t1([&] { results[0] = Commit("src", {Doc("src", "a" + std::to_string(round))}); });
    std::thread t2([&] { results[1] = Commit("src", {Doc("src", "b" + std::to_string(round))}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(results[0]) << results[0].error().message();
    ASSERT_TRUE(results[1]) << results[1].error().message();
    // Each snapshot lists one page and thereby removes the other's. Mixed commits could leave two
    // live pages or none, and either would change this count.
    EXPECT_EQ(Q("SELECT count(*) FROM rag_bpmn_sources WHERE source_id = 'src' AND NOT is_deleted"), "1") << round;
    // The chunks must agree with the definitions. q1 is excluded because it belongs to "other" and
    // stays live throughout.
    EXPECT_EQ(Q("SELECT count(DISTINCT page_id) FROM rag_chunks WHERE page_id <> 'q1' AND NOT is_deleted"), "1")
        << round;
  }
}

}  // namespace
}  // namespace lorewell::repository
