// Link, hierarchy and dictionary extractors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <random>
#include <set>

#include "base/unicode.h"
#include "support/graph_helpers.h"

namespace lorewell::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the link, hierarchy and dictionary extractors on small hand-made pages and compares their
// edges in order. Links are read from the page body, hierarchy from the ancestors or the document
// key, and mentions from the chunk texts alone. The edges also name a chunk as evidence, so a page
// without chunks gives none. The last part restates the dictionary rule in a slow, direct form and
// compares the extractor with it on random input.
Page XHTML(const std::string& body) {
  return Page{.PageID = "p1", .SpaceKey = "DOC", .Title = "Home", .Format = "xhtml", .Body = body};
}

// attrs goes in unescaped, so a test can pass entities or a repeated attribute exactly as the
// extractor should meet them. body follows the page reference inside the link.
std::string PageLink(const std::string& attrs, const std::string& body = "") {
  return "<ac:link><ri:page " + attrs + " />" + body + "</ac:link>";
}

TEST(LinkExtractorTest, StorageFormatPageLinks) {
  std::string body = PageLink(R"(ri:space-key="OPS")") +                // no title: skipped
                     PageLink(R"(ri:content-title="R&amp;D Notes")") +  // unescaped, lower-cased
                     PageLink(R"(ri:content-title="r&amp;d notes")",    // same target again
                              "<ac:plain-text-link-body><![CDATA[again]]></ac:plain-text-link-body>") +
                     PageLink(R"(ri:space-key="OPS" ri:content-title="R&amp;D Notes")",  // other space: own edge
                              "<ac:link-body>Ops <b>runbook</b></ac:link-body>") +
                     "<ac:link><ri:attachment ri:filename=\"A.pdf\" /></ac:link>" +  // the file's own title
                     "<ac:link><ri:attachment ri:filename=\"b.csv\"><ri:page ri:space-key=\"OPS\" "
                     "ri:content-title=\"Other\" /></ri:attachment></ac:link>" +  // a file of a page elsewhere
                     "<a href=\"https://example.org\">web</a>" +
                     PageLink(R"(ri:content-title="Old" ri:content-title="New")");  // later attribute wins
  std::vector<model::Chunk> chunks = {TextChunk("c1", "intro"), TextChunk("c2", "ops <b>runbook</b> text"),
                                      TextChunk("c3", "the new page")};
  Result r = RunExtractor("link", XHTML(body), chunks);
  // Eight links give five edges: the first has no title, the third repeats the target of the
  // second, and the web address names no page. A link without a space key stays in the page's own
  // space, DOC. For b.csv the space OPS comes from the nested page but the title from the file
  // name, not from "Other".
  EXPECT_THAT(EdgeStrings(r.Edges),
              ElementsAre("page:p1 -links_to-> ptitle:DOC/r&d notes", "page:p1 -links_to-> ptitle:OPS/r&d notes",
                          "page:p1 -links_to-> ptitle:DOC/a.pdf", "page:p1 -links_to-> ptitle:OPS/b.csv",
                          "page:p1 -links_to-> ptitle:DOC/new"));
  EXPECT_EQ(r.Edges[0].EvidenceChunkID, "c1");  // "R&D Notes" appears nowhere: first chunk
  // The title occurs in no chunk, so c2 can only have been found by the link text. Case does not
  // matter: the link says Ops and the chunk ops.
  EXPECT_EQ(r.Edges[1].EvidenceChunkID, "c2");  // found by the link text
  EXPECT_EQ(r.Edges[4].EvidenceChunkID, "c3");  // by the title when there is no link body
  for (const auto& e : r.Edges) {
    EXPECT_EQ(e.Extractor, "link");
    EXPECT_EQ(e.Label, "");
    EXPECT_DOUBLE_EQ(e.Weight, 1.0);
  }
  EXPECT_THAT(r.Entities, IsEmpty());
  // An edge needs a chunk as evidence, so without chunks even valid links give nothing.
  EXPECT_THAT(RunExtractor("link", XHTML(body), {}).Edges, IsEmpty());
}

TEST(LinkExtractorTest, TitlesAreUnescapedAsHTMLReadsThem) {
  struct Case {
    std::string attr;
    std::string want;
  };
  // Titles are unescaped before they are lower-cased. The other order would turn &NotEqualTilde;
  // into a name that does not exist, of which only the prefix &not would be read. In &notit; that
  // prefix is indeed the longest known name, so the rest stays as "it;". &#150; and &#x80; are
  // read as Windows-1252 and give a dash and the euro sign, while zero and the surrogate D800
  // become U+FFFD.
  const std::vector<Case> cases = {
      {"Caf&eacute; &Uuml;bersicht", "ptitle:DOC/café übersicht"},        // named letters
      {"&hearts; &NotEqualTilde; &frac12;", "ptitle:DOC/♥ ≂̸ ½"},          // any named reference
      {"R&amp D &lt;x&gt", "ptitle:DOC/r& d <x>"},                        // legacy names need no ";"
      {"&notit; &ampx", "ptitle:DOC/¬it; &x"},                            // longest legacy prefix
      {"&#150;&#x80;&#38&#0;&#xD800;", "ptitle:DOC/–€&\uFFFD\uFFFD"},     // Windows-1252, invalid
      {"&unknown; & &; &#; &#x;", "ptitle:DOC/&unknown; & &; &#; &#x;"},  // not references: kept
  };
  std::vector<model::Chunk> chunks = {TextChunk("c1", "x")};
  for (const auto& c : cases) {
    Result r = RunExtractor("link", XHTML(PageLink("ri:content-title=\"" + c.attr + "\"")), chunks);
    ASSERT_EQ(r.Edges.size(), 1u) << c.attr;
    EXPECT_EQ(r.Edges[0].Dst, c.want) << c.attr;
  }
  // The link text is unescaped the same way before it picks the evidence chunk.
  Result r =
      RunExtractor("link", XHTML(PageLink("ri:content-title=\"X\"", "<ac:link-body>Caf&eacute; menu</ac:link-body>")),
                   {TextChunk("c1", "x"), TextChunk("c2", "the café menu")});
  ASSERT_EQ(r.Edges.size(), 1u);
  // The title X would match c1, so c2 shows that the link text is tried before the title.
  EXPECT_EQ(r.Edges[0].EvidenceChunkID, "c2");
}

TEST(LinkExtractorTest, MarkdownLinksWithinTheCollection) {
  // Page ids are derived from space and key, so a link's target can be computed from its path. The
  // base is the folder repo/docs: ../b.md#part loses its fragment and becomes repo/b.md, and
  // sub/./d.md becomes repo/docs/sub/d.md. ../../x.md is skipped because it climbs out of the
  // collection repo. The extension is matched without regard to case, but c.MD keeps its spelling
  // in the key, since another spelling would give another id.
  Page page{.PageID = DocumentIDForKey("DOC", "repo/docs/a.md"),
            .SpaceKey = "DOC",
            .Format = "markdown",
            .Body =
                "See [B](../b.md#part), [up](../../x.md), [abs](/abs.md), [web](https://h/x.md), "
                "[top](#top), [mail](mailto:a@b.md), [same](./a.md), [B again](../b.md), [c](c.MD), "
                "[img](pic.png), [sub](sub/./d.md)",
            .DocKey = "repo/docs/a.md"};
  std::vector<model::Chunk> chunks = {TextChunk("c1", "x"), TextChunk("c2", "see b here")};
  Result r = RunExtractor("link", page, chunks);
  EXPECT_THAT(
      EdgeStrings(r.Edges),
      ElementsAre("page:" + page.PageID + " -links_to-> page:" + DocumentIDForKey("DOC", "repo/b.md"),
                  "page:" + page.PageID + " -links_to-> page:" + DocumentIDForKey("DOC", "repo/docs/c.MD"),
                  "page:" + page.PageID + " -links_to-> page:" + DocumentIDForKey("DOC", "repo/docs/sub/d.md")));
  // The link text B is looked up in lower case and occurs in c2 only.
  EXPECT_EQ(r.Edges[0].EvidenceChunkID, "c2");

  page.DocKey = "a.md";  // no collection
  EXPECT_THAT(RunExtractor("link", page, chunks).Edges, IsEmpty());
}

TEST(HierarchyExtractorTest, ParentReadmeAndCollection) {
  std::vector<model::Chunk> chunks = {TextChunk("c1", "a"), TextChunk("c2", "b")};

  // Ancestors run from the top down, so the last one, C, is the direct parent and the only one to
  // get an edge.
  Page conf{.PageID = "p9", .SpaceKey = "DOC", .Format = "xhtml", .AncestorIDs = {"A", "B", "C"}};
  Result r = RunExtractor("hierarchy", conf, chunks);
  EXPECT_THAT(EdgeStrings(r.Edges), ElementsAre("page:p9 -child_of-> page:C"));
  EXPECT_EQ(r.Edges[0].EvidenceChunkID, "c1");
  EXPECT_DOUBLE_EQ(r.Edges[0].Weight, 0.7);

  // A file is attached to its page, the last of its ancestors.
  Page file{.PageID = "att5", .SpaceKey = "DOC", .Format = std::string(kFormatAttachment), .AncestorIDs = {"A", "p9"}};
  EXPECT_THAT(EdgeStrings(RunExtractor("hierarchy", file, chunks).Edges), ElementsAre("page:att5 -attached_to-> page:p9"));

  // The prefix "page:" is five characters long. substr(5) further down cuts it off again to get
  // the bare id of the README page.
  std::string readme = "page:" + DocumentIDForKey("DOC", "billing-api/README.md");
  // The collection is the first part of the key. A file in its docs folder is therefore a child of
  // billing-api/README.md, not of a README beside it.
  Page doc{.PageID = "d1", .SpaceKey = "DOC", .Format = "markdown", .DocKey = "billing-api/docs/x.md"};
  r = RunExtractor("hierarchy", doc, chunks);
  EXPECT_THAT(EdgeStrings(r.Edges),
              ElementsAre("page:d1 -child_of-> " + readme, "page:d1 -describes-> entity:billing-api"));
  // The entity is returned along with the edge that points at it, already approved.
  ASSERT_EQ(r.Entities.size(), 1u);
  EXPECT_EQ(r.Entities[0].Key, "billing-api");
  EXPECT_EQ(r.Entities[0].Kind, "service");
  EXPECT_EQ(r.Entities[0].Origin, "dictionary");
  EXPECT_TRUE(IsApproved(r.Entities[0]));

  // The README itself: no edge to itself, still describes the collection.
  Page self{.PageID = readme.substr(5), .SpaceKey = "DOC", .Format = "markdown", .DocKey = "billing-api/README.md"};
  EXPECT_THAT(EdgeStrings(RunExtractor("hierarchy", self, chunks).Edges),
              ElementsAre("page:" + self.PageID + " -describes-> entity:billing-api"));

  // A collection name with a space still leads to its README but is not taken as a service, so
  // there is neither a describes edge nor an entity.
  Page twoWords{.PageID = "d2", .SpaceKey = "DOC", .Format = "markdown", .DocKey = "Payment Gateway/a.md"};
  r = RunExtractor("hierarchy", twoWords, chunks);
  EXPECT_THAT(EdgeStrings(r.Edges),
              ElementsAre("page:d2 -child_of-> page:" + DocumentIDForKey("DOC", "Payment Gateway/README.md")));
  EXPECT_THAT(r.Entities, IsEmpty());

  // A key without a folder has no collection, so the parent comes from the ancestors as for a wiki
  // page.
  Page flat{.PageID = "d3", .SpaceKey = "DOC", .Format = "markdown", .DocKey = "a.md", .AncestorIDs = {"P"}};
  EXPECT_THAT(EdgeStrings(RunExtractor("hierarchy", flat, chunks).Edges), ElementsAre("page:d3 -child_of-> page:P"));
  EXPECT_THAT(RunExtractor("hierarchy", conf, {}).Edges, IsEmpty());
}

// The body stays empty because the dictionary extractor finds its terms in the chunks.
Page Plain() { return Page{.PageID = "p1", .SpaceKey = "DOC", .Format = "xhtml"}; }

TEST(DictionaryExtractorTest, AliasBoundariesAndReviewState) {
  // Only kafka may match: redis is disabled, vault is pending, and the last key is empty once
  // trimmed.
  std::vector<Entity> dict = {Dict("kafka", {"Apache Kafka"}), Dict("redis", {}, false),
                              Dict("vault", {}, true, "pending"), Dict("   ")};
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The first text holds both the key and the alias but gives a single mention. Brackets and the
  // ends of the text are boundaries, while letters, "_" and "-" continue a word, so kafka-ui is a
  // different word.
  const std::vector<Case> cases = {
      {"Our Apache Kafka cluster", {"page:p1 -mentions-> entity:kafka"}},
      {"kafka", {"page:p1 -mentions-> entity:kafka"}},
      {"(kafka)", {"page:p1 -mentions-> entity:kafka"}},
      {"kafka_connect and kafka-ui and mykafka", {}},
      {"redis and vault everywhere", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EdgeStrings(RunExtractor("dictionary", Plain(), {TextChunk("c1", c.text)}, dict).Edges), c.want)
        << c.text;
}

TEST(DictionaryExtractorTest, LiteralMetacharacters) {
  std::vector<Entity> dict = {Dict("cpp", {"c++"}), Dict("dotnet", {".net"})};
  EXPECT_THAT(EdgeStrings(RunExtractor("dictionary", Plain(), {TextChunk("c1", "We use C++ and .NET")}, dict).Edges),
              ElementsAre("page:p1 -mentions-> entity:cpp", "page:p1 -mentions-> entity:dotnet",
                          "entity:cpp -co_occurs-> entity:dotnet"));
  // As a pattern, ".net" would match xnet. Terms must be taken literally, and "c+" is too short
  // for "c++".
  EXPECT_THAT(RunExtractor("dictionary", Plain(), {TextChunk("c1", "c+ and xnet")}, dict).Edges, IsEmpty());
}

TEST(DictionaryExtractorTest, MentionsAndPairsPerPage) {
  std::vector<Entity> dict = {Dict("alpha"), Dict("beta"), Dict("gamma")};
  std::vector<model::Chunk> chunks = {TextChunk("c1", "nothing"), TextChunk("c2", "gamma, beta and alpha"),
                                      TextChunk("c3", "alpha beta gamma again")};
  Result r = RunExtractor("dictionary", Plain(), chunks, dict);
  // Edges follow the order of the dictionary, although c2 names gamma first. c3 repeats all three
  // entities and adds nothing: mentions and pairs count once per page and keep the first chunk as
  // evidence.
  EXPECT_THAT(EdgeStrings(r.Edges),
              ElementsAre("page:p1 -mentions-> entity:alpha", "page:p1 -mentions-> entity:beta",
                          "page:p1 -mentions-> entity:gamma", "entity:alpha -co_occurs-> entity:beta",
                          "entity:alpha -co_occurs-> entity:gamma", "entity:beta -co_occurs-> entity:gamma"));
  for (const auto& e : r.Edges) {
    EXPECT_EQ(e.EvidenceChunkID, "c2");
    EXPECT_DOUBLE_EQ(e.Weight, e.Rel == "mentions" ? 0.6 : 0.3);
  }
  EXPECT_THAT(r.Entities, IsEmpty());
}

TEST(DictionaryExtractorTest, PairEdgesStopAtTwoHundred) {
  std::vector<Entity> dict;
  std::string text;
  for (int i = 0; i < 25; ++i) {
    // Gives svcax to svcyx, 25 keys of equal length, so none is the start of another.
    std::string key = "svc" + std::string(1, static_cast<char>('a' + i)) + "x";
    dict.push_back(Dict(key));
    text += key + " ";
  }
  // A second chunk with one more entity: its mention still counts.
  dict.push_back(Dict("zzlast"));
  Result r = RunExtractor("dictionary", Plain(), {TextChunk("c1", text), TextChunk("c2", "zzlast svcax")}, dict);
  int mentions = 0, pairs = 0;
  // The condition picks one of the two counters, and the increment applies to that one.
  for (const auto& e : r.Edges) (e.Rel == "mentions" ? mentions : pairs)++;
  EXPECT_EQ(mentions, 26);
  // 25 entities in one chunk make 25 * 24 / 2 = 300 pairs, which are cut at 200. The limit holds
  // for the page, so zzlast and svcax in the second chunk add no pair, while zzlast still brings
  // the mentions to 26.
  EXPECT_EQ(pairs, 200);
}

// The extractor as its rule reads: for every chunk, every approved entity in order, every
// term compiled as "(?:^|[^\p{L}\p{N}_-])" + quoted term + "(?:$|[^\p{L}\p{N}_-])".
std::vector<std::string> ReferenceDictionaryEdges(const std::vector<model::Chunk>& chunks,
                                                  const std::vector<Entity>& dict) {
  // A vector keeps the order of the dictionary, on which the order of the edges depends, and a key
  // listed twice gets two entries. RE2 objects cannot be copied or moved, so they are held by
  // pointer.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::unique_ptr<RE2>>>>> matchers;
  for (const auto& e : dict) {
    if (!e.Enabled || e.ReviewStatus != "approved" || base::TrimUnicodeSpace(e.Key).empty()) continue;
    auto& m = matchers.emplace_back(e.Key, std::vector<std::pair<std::string, std::unique_ptr<RE2>>>{});
    std::vector<std::string> names = {e.Key};
    names.insert(names.end(), e.Aliases.begin(), e.Aliases.end());
    for (const auto& n : names) {
      // Terms get the same lower-casing as the chunk text, so a plain comparison ignores case for
      // Cyrillic letters too.
      std::string term = base::ToLower(base::TrimUnicodeSpace(n));
      if (term.empty()) continue;
      m.second.emplace_back(
          term, std::make_unique<RE2>("(?:^|[^\\p{L}\\p{N}_-])" + RE2::QuoteMeta(term) + "(?:$|[^\\p{L}\\p{N}_-])"));
    }
  }
  std::vector<std::string> out;
  std::set<std::string> linked;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& c : chunks) {
    std::string text = base::ToLower(c.ChunkText);
    std::vector<std::string> found;
    for (const auto& [key, terms] : matchers)
      for (const auto& [term, re] : terms)
        if (text.find(term) != std::string::npos && RE2::PartialMatch(text, *re)) {
          // One matching term is enough. The break keeps an entity from being listed again for its
          // other aliases. The plain search before the pattern only saves time, since the pattern
          // contains the same literal term.
          found.push_back(key);
          break;
        }
    // linked spans all chunks, so a mention is written once, with the first chunk that has it.
    // This also covers a key that is listed twice.
    for (const auto& k : found)
      if (linked.insert(k).second) out.push_back("page:p1 -mentions-> entity:" + k + " @" + c.ChunkID);
    // Both loops test the limit, so output stops in the middle of a row once 200 pairs exist.
    // Pairs are stored in the order found, and a key listed twice can pair with itself.
    for (size_t i = 0; i < found.size() && pairs.size() < 200; ++i)
      for (size_t j = i + 1; j < found.size() && pairs.size() < 200; ++j)
        if (pairs.emplace(found[i], found[j]).second)
          out.push_back("entity:" + found[i] + " -co_occurs-> entity:" + found[j] + " @" + c.ChunkID);
  }
  return out;
}

TEST(DictionaryExtractorTest, AgreesWithItsRuleOnRandomDictionaries) {
  // Few pieces, so that terms share their starts and overlap in the texts; upper case, Cyrillic,
  // boundary and joining characters.
  const std::vector<std::string> pieces = {"ab", "Ab", "abc", "Щи", "щ", "-", "_", " ", ".", "c+", "9", "é", "x"};
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 rng(20261231);
  // Joins between one and most pieces, picked with repeats. Spaces are among them, so a term may
  // need trimming or come out empty.
  auto pick = [&](int most) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % most); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 150; ++round) {
    std::vector<Entity> dict;
    // Zero to eleven entities, so an empty dictionary can occur as well.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      std::vector<std::string> aliases;
      for (int a = static_cast<int>(rng() % 3); a > 0; --a) aliases.push_back(pick(4));
      // One in eight is disabled and one in eight pending, which leaves about 49 of 64 in use.
      dict.push_back(Dict(pick(3), aliases, rng() % 8 != 0, rng() % 8 != 0 ? "approved" : "pending"));
    }
    if (!dict.empty() && rng() % 4 == 0) dict.push_back(dict.front());  // a key listed twice
    std::vector<model::Chunk> chunks;
    // The ids count down, with c3 before c1. Evidence must therefore follow the order of the list
    // and not that of the ids.
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
      chunks.push_back(TextChunk("c" + std::to_string(n), pick(14)));

    std::vector<std::string> got;
    for (const auto& e : RunExtractor("dictionary", Plain(), chunks, dict).Edges)
      got.push_back(e.Src + " -" + e.Rel + "-> " + e.Dst + " @" + e.EvidenceChunkID);
    // The order of the edges and their evidence chunks are compared too, not just which edges
    // exist. The first round that differs ends the test and is named in the message.
    ASSERT_EQ(got, ReferenceDictionaryEdges(chunks, dict)) << "round " << round;
  }
}

}  // namespace
}  // namespace lorewell::graph
