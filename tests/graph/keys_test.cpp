// Node keys, entity-key normalisation, relations, weights and evidence lookup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/graph_helpers.h"

namespace lorewell::graph {
namespace {

using ::testing::ElementsAre;

// Each label must yield a key by one of three routes in these rows. A bracketed tail or text after
// a colon is cut, so "orders: main queue" gives "orders". Quotes, blanks and a <BR/> tail are
// stripped. If several words remain, the first is taken when it holds a separator, as "auth-svc"
// does. Otherwise the result is nullopt rather than a guess, so "Order Service" gives no key.
TEST(EntityKeyTest, NormalisesOrRefuses) {
  struct Case {
    std::string label;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Payment-Service (beta)", "payment-service"},
      {"orders: main queue", "orders"},
      {"Order Service", std::nullopt},  // two words, the first without a separator
      {"db", std::nullopt},             // too short
      {"Платежи", std::nullopt},        // not a-z
      {"\"billing_api\"<BR/>second line", "billing_api"},
      {"  'kafka.cluster'  ", "kafka.cluster"},
      {"auth-svc handles logins", "auth-svc"},  // first word carries a separator
      {"9lives", std::nullopt},                 // must start with a letter
      {"svc!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EntityKey(c.label), c.want) << c.label;
}

TEST(KeysTest, TitleNodeAndDocumentIDs) {
  // The title is trimmed and lower-cased, Cyrillic included, while the space key keeps its case.
  EXPECT_EQ(TitleNode("DOC", "  Release Notes \t"), "ptitle:DOC/release notes");
  EXPECT_EQ(TitleNode("DOC", "Обзор API"), "ptitle:DOC/обзор api");

  std::string a = DocumentIDForKey("A", "repo/README.md");
  std::string b = DocumentIDForKey("B", "repo/README.md");
  EXPECT_NE(a, b);
  // "doc-" takes 4 characters and the hex digits 24, hence 28.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(a.starts_with("doc-"));
  // The zero byte separates space and key: ("ab", "c") and ("a", "bc") differ.
  EXPECT_NE(DocumentIDForKey("ab", "c"), DocumentIDForKey("a", "bc"));
  // The same space and key must give the same ID again, or a repeated sync could not find its own
  // documents.
  EXPECT_EQ(a, DocumentIDForKey("A", "repo/README.md"));
  // SHA-256 of "DOC", a zero byte and "repo/b.md", in lower-case hex, cut to 24 digits.
  EXPECT_EQ(DocumentIDForKey("DOC", "repo/b.md"), "doc-37944d57d1d7f1c598e2a30a");
}

TEST(KeysTest, RelationFromLabelAndWeights) {
  // Matching ignores case in both alphabets. A label with no known verb, such as "GET request",
  // and an empty label both fall back to "calls".
  EXPECT_EQ(RelFromLabel("Publishes events"), "publishes");
  EXPECT_EQ(RelFromLabel("ПУБЛИКУЕТ событие"), "publishes");
  EXPECT_EQ(RelFromLabel("зависит от"), "depends_on");
  EXPECT_EQ(RelFromLabel("Depends on"), "depends_on");
  EXPECT_EQ(RelFromLabel("GET request"), "calls");
  EXPECT_EQ(RelFromLabel(""), "calls");

  EXPECT_DOUBLE_EQ(RelationWeight("links_to"), 1.0);
  EXPECT_DOUBLE_EQ(RelationWeight("child_of"), 0.7);
  EXPECT_DOUBLE_EQ(RelationWeight("co_occurs"), 0.3);
  EXPECT_DOUBLE_EQ(RelationWeight("uses_data"), 0.7);
  // An unlisted relation gets the middle weight 0.5 and no error.
  EXPECT_DOUBLE_EQ(RelationWeight("something_else"), 0.5);
  EXPECT_EQ(weights().size(), 12u);
}

TEST(KeysTest, RegistryNamesMatchExtractorNames) {
  std::vector<std::string> names;
  for (const auto& [name, x] : registry()) {
    EXPECT_EQ(x->Name(), name);
    names.push_back(name);
  }
  // ElementsAre also checks order, so walking the registry must give the names alphabetically.
  EXPECT_THAT(names, ElementsAre("bpmn", "dictionary", "hierarchy", "link", "mermaid"));
}

TEST(KeysTest, EvidenceForFindsFirstChunkContainingSnippet) {
  std::vector<model::Chunk> chunks = {TextChunk("c1", "Intro"), TextChunk("c2", "See the Release Notes"),
                                      TextChunk("c3", "release notes again"), TextChunk("c4", "Платёжный ШЛЮЗ")};
  // The snippet is trimmed and compared without regard to case. Both c2 and c3 match, and the
  // earlier chunk wins.
  EXPECT_EQ(evidenceFor(chunks, "  release NOTES "), "c2");
  EXPECT_EQ(evidenceFor(chunks, "платёжный шлюз"), "c4");
  // With no match, or a blank snippet, the first chunk serves as evidence.
  EXPECT_EQ(evidenceFor(chunks, "missing"), "c1");
  EXPECT_EQ(evidenceFor(chunks, "   "), "c1");
}

TEST(KeysTest, EntityJSONUsesSnakeCaseKeys) {
  // The exact text below relies on nlohmann::json sorting object keys, so a new field would appear
  // at its alphabetical place.
  nlohmann::json j = Dict("kafka", {"apache kafka"});
  EXPECT_EQ(
      j.dump(),
      R"({"aliases":["apache kafka"],"enabled":true,"key":"kafka","kind":"service","origin":"admin","review_status":"approved"})");
  Entity back = j.get<Entity>();
  EXPECT_EQ(back.Key, "kafka");
  EXPECT_EQ(back.ReviewStatus, "approved");
  EXPECT_TRUE(back.Enabled);
}

}  // namespace
}  // namespace lorewell::graph
