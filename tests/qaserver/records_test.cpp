/*
 * Checks the JSON form of the server's records: which empty fields are left out, which fields are
 * kept from the output, and whether a message with nested sources survives writing and reading.
 * Records are converted through nlohmann::json or the model helpers and then compared by key or
 * value.
 */
#include "qaserver/records.h"

#include <gtest/gtest.h>

#include <set>

namespace lorewell::qaserver {
namespace {

// A set ignores order but compares exactly, so an extra key fails the test as a missing one does.
std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

TEST(ServerRecordsJSON, OmitIfEmptyAndNestedRecords) {
  StoredMessage m;
  m.ID = 3;
  nlohmann::json j = m;
  EXPECT_EQ(keysOf(j), (std::set<std::string>{"id", "session_id", "role", "content", "created_at"}));
  Source src;
  src.Score = 0.1f;
  src.AlsoIn = {{"Другая", "u"}};
  m.Sources = {src};
  m.Metrics = PipelineMetrics{};
  m.Rating = -1;
  j = m;
  // The float 0.1f widened to double would print as 0.10000000149011612; the short form has to be
  // kept.
  EXPECT_EQ(j["sources"][0]["score"].dump(), "0.1");
  EXPECT_EQ(j["sources"][0]["also_in"][0]["title"], "Другая");
  EXPECT_FALSE(j["sources"][0].contains("restricted"));
  EXPECT_TRUE(j["metrics"].contains("graph_neighbours_in_top_n"));
  EXPECT_FALSE(j["metrics"].contains("rewritten_query"));
  EXPECT_EQ(j["rating"], -1);

  // The hash is searched for in the whole text, so it may not appear under another key either.
  APIKey k;
  k.KeyHash = "secret-hash";
  j = k;
  EXPECT_EQ(j.dump().find("secret-hash"), std::string::npos);
  EXPECT_FALSE(j.contains("expires_at"));

  // Absent and zero differ: an unset distance is left out, a distance of 0.0 is written.
  SearchResult r;
  j = r;
  EXPECT_FALSE(j.contains("semantic_distance"));
  r.SemanticDistance = 0.0;
  j = r;
  EXPECT_EQ(j["semantic_distance"], 0.0);

  CustomDocument d;
  d.ContentHash = "abc";
  j = d;
  EXPECT_FALSE(j.contains("content_hash"));
  EXPECT_FALSE(j.contains("unchanged"));
  EXPECT_TRUE(j.contains("visibility"));
}

TEST(ServerRecordsJSON, ReadBackThroughTheModelHelpers) {
  StoredMessage m;
  m.ID = 9;
  m.Role = "assistant";
  Source src;
  src.ChunkID = "12-001";
  src.AlsoIn = {{"Другая", "u"}};
  m.Sources = {src};
  auto back = model::ParseJSON<StoredMessage>(model::ToJSON(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, 9);
  EXPECT_EQ(back->Role, "assistant");
  ASSERT_EQ(back->Sources.size(), 1u);
  EXPECT_EQ(back->Sources[0].ChunkID, "12-001");
  ASSERT_EQ(back->Sources[0].AlsoIn.size(), 1u);
  EXPECT_EQ(back->Sources[0].AlsoIn[0].Title, "Другая");
  // A value of the wrong type gives an error result instead of a default ID.
  EXPECT_FALSE(model::ParseJSON<StoredMessage>(R"({"id":"nine"})"));
}

}  // namespace
}  // namespace lorewell::qaserver
