/*
 * Checks how pages, chunks and spaces turn into JSON and back. Writing decides which empty fields
 * are left out, and reading fills an object from whatever keys are present, reporting bad input as
 * an error value. Comparisons by key set ignore field order, while the round trip of a raw page
 * compares the exact text. Times go through the RFC 3339 parser and must keep their offset.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <set>

namespace lorewell::model {
namespace {

// Returns the field names as a set, so a missing or extra field shows up whatever the order.
std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A bad string is
// reported, and the zero time is returned so the test can go on.
base::Time mustTime(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(base::Time());
}

TEST(RawPageJSON, EmptyOptionalFieldsAreLeftOut) {
  RawPage p;
  p.PageID = "12345";
  nlohmann::json j = p;
  // These seven fields are written even when empty; operation, read_restrictions and ancestor_ids
  // appear only once they have content.
  EXPECT_EQ(keysOf(j),
            (std::set<std::string>{"page_id", "space_key", "title", "version", "last_updated", "url", "body_storage"}));
  // An unset time is written as the first instant of year 1, not as null.
  EXPECT_EQ(j["last_updated"], "0001-01-01T00:00:00Z");
}

TEST(RawPageJSON, RoundTripKeepsEveryFieldAndTheFieldOrder) {
  RawPage p;
  p.PageID = "42";
  p.SpaceKey = "OPS";
  p.Title = "Регламент";
  p.Version = 7;
  // The fraction and the offset are both chosen to be lost easily: .25 must not become .250, and
  // +03:00 must not turn into UTC.
  p.LastUpdated = mustTime("2024-05-01T10:00:00.25+03:00");
  p.URL = "https://wiki/x";
  p.BodyStorage = "<p>x</p>";
  p.Operation = "delete";
  p.ReadRestrictions = {{"user:anna", "group:ops"}, {"group:all"}};
  p.AncestorIDs = {"1", "2"};
  std::string text = ToJSON(p);
  // The order is that of the fields, not alphabetical as a plain nlohmann::json dump would give,
  // so ToJSON must keep it deliberately.
  EXPECT_EQ(text, R"({"page_id":"42","space_key":"OPS","title":"Регламент","version":7,)"
                  R"("last_updated":"2024-05-01T10:00:00.25+03:00","url":"https://wiki/x","body_storage":"<p>x</p>",)"
                  R"("operation":"delete","read_restrictions":[["user:anna","group:ops"],["group:all"]],)"
                  R"("ancestor_ids":["1","2"]})");
  auto back = ParseJSON<RawPage>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->LastUpdated, p.LastUpdated);
  // +03:00 is 3 × 60 = 180 minutes. It is checked apart from the time, since two equal instants
  // can have different offsets.
  EXPECT_EQ(back->LastUpdated.offset_minutes(), 180);
  EXPECT_EQ(back->ReadRestrictions, p.ReadRestrictions);
  EXPECT_EQ(back->AncestorIDs, p.AncestorIDs);
  EXPECT_EQ(ToJSON(*back), text);
}

TEST(RawPageJSON, ReadingIgnoresUnknownKeysAndNulls) {
  // A null is treated like an absent key: the title stays empty, and the second page, which has
  // just an ID, keeps the zero time.
  auto pages = ParseJSON<std::vector<RawPage>>(
      R"([{"page_id":"1","extra":{"a":1},"title":null,"version":3,"ancestor_ids":null}, {"page_id":"2"}])");
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].PageID, "1");
  EXPECT_EQ((*pages)[0].Version, 3);
  EXPECT_TRUE((*pages)[0].Title.empty());
  EXPECT_TRUE((*pages)[1].LastUpdated.IsZero());
}

TEST(RawPageJSON, BadValuesAreErrorsNotExceptions) {
  // The inputs are a string for a number, an unreadable time, a fraction for an integer, a string
  // for a list, a value that is no object, and broken syntax. An exception escaping from ParseJSON
  // would also fail the test.
  for (const char* text : {R"({"version":"7"})", R"({"last_updated":"yesterday"})", R"({"version":1.5})",
                           R"({"read_restrictions":"group:x"})", R"("a page")", "{broken"}) {
    auto r = ParseJSON<RawPage>(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
}

TEST(ChunkJSON, EmbeddingNeverAppears) {
  Chunk c;
  c.ChunkID = "1-001";
  c.Embedding = {0.5f, 0.25f};
  nlohmann::json j = c;
  EXPECT_FALSE(j.contains("embedding"));
  EXPECT_FALSE(j.contains("section"));
  EXPECT_FALSE(j.contains("breadcrumbs"));
  // Twelve fields remain although only the ID and the embedding were set, so the other empty ones
  // are still written.
  EXPECT_EQ(keysOf(j).size(), 12u);
  // The embedding is ignored on reading as well, even when the text supplies one.
  auto back = FromJSON<Chunk>(nlohmann::json::parse(R"({"chunk_id":"1-001","embedding":[1,2]})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Embedding.empty());
}

TEST(ChunkID, PositionIsZeroPaddedToThreeDigits) {
  EXPECT_EQ(ChunkIDFor("12345", 7), "12345-007");
  EXPECT_EQ(ChunkIDFor("12345", 1), "12345-001");
  EXPECT_EQ(ChunkIDFor("12345", 999), "12345-999");
  // Three digits is a minimum width: larger positions grow longer and are never cut, so IDs stay
  // distinct.
  EXPECT_EQ(ChunkIDFor("12345", 1000), "12345-1000");
  EXPECT_EQ(ChunkIDFor("12345", 1234), "12345-1234");
}

TEST(SpaceJSON, OptionalTimeAndOmittedStrings) {
  Space s;
  s.SpaceKey = "OPS";
  nlohmann::json j = s;
  EXPECT_FALSE(j.contains("last_sync_at"));
  EXPECT_FALSE(j.contains("description"));
  // An empty role list is written as [] and not left out, unlike the empty description.
  EXPECT_TRUE(j["allowed_roles"].is_array());
  EXPECT_EQ(j["enabled"], false);
  s.LastSyncAt = mustTime("2024-01-02T03:04:05Z");
  // The JSON value is a copy, so it must be built again after the time is set.
  j = s;
  EXPECT_EQ(j["last_sync_at"], "2024-01-02T03:04:05Z");
  auto back = FromJSON<Space>(j);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->LastSyncAt.has_value());
  EXPECT_EQ(*back->LastSyncAt, *s.LastSyncAt);
}

}  // namespace
}  // namespace lorewell::model
