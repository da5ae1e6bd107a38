/*
 * Checks the parameter catalogue and the two ways its definitions are used. Normalize takes raw
 * text, validates it by kind and bounds, and returns either one canonical spelling or an exact
 * error message. Values holds stored raw text and applies the same rules on reading, but falls
 * back to the default instead of reporting an error. Numbers in both directions depend on the two
 * formatting functions tested at the end.
 */
#include "params/params.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace lorewell::params {
namespace {

// Looks up a definition for a test. An unknown key is reported and an empty static Def is
// returned, so the caller never dereferences null and the reference stays valid.
const Def& def(std::string_view key) {
  const Def* d = Lookup(key);
  EXPECT_NE(d, nullptr) << key;
  static const Def none;
  return d ? *d : none;
}

TEST(Catalogue, OrderKindsDefaultsAndFlags) {
  const auto& defs = Defs();
  // Fatal on purpose, because the fixed indices below need the full list.
  ASSERT_EQ(defs.size(), 39u);
  EXPECT_EQ(defs.front().Key, "top_k");
  EXPECT_EQ(defs[9].Key, "chunk_max_tokens");
  EXPECT_EQ(defs[26].Key, "system_prompt");
  EXPECT_EQ(defs.back().Key, "dedup_jaccard_near");
  // Sets drop duplicates, so finding 39 different keys among 39 definitions proves that no key is
  // used twice.
  std::set<std::string> keys, sections;
  for (const auto& d : defs) {
    keys.insert(d.Key);
    sections.insert(d.Section);
    EXPECT_FALSE(d.Label.empty()) << d.Key;
    EXPECT_FALSE(d.Help.empty()) << d.Key;
    // Every default must itself be a valid value.
    EXPECT_TRUE(d.Normalize(d.Default).has_value()) << d.Key;
  }
  EXPECT_EQ(keys.size(), 39u);
  EXPECT_EQ(sections,
            (std::set<std::string>{"search", "indexing", "generation", "checks", "prompts", "graph", "duplicates"}));
  // The default is kept as written, "0.90", whereas normalising that text gives "0.9". Comparing a
  // stored value with the raw default can therefore differ for equal numbers.
  EXPECT_EQ(def("dedup_cosine_near").Default, "0.90");
  EXPECT_EQ(def("answer_cache_ttl").Default, "6h");
  // Bounds of durations are in seconds: 7 days × 86400 = 604800, the same as 168h.
  EXPECT_EQ(def("answer_cache_ttl").Max, 604800);
  EXPECT_TRUE(def("chunk_overlap_percent").RequiresReindex);
  EXPECT_FALSE(def("chunk_overlap_percent").AffectsAnswers);
  EXPECT_EQ(def("rerank_max_docs").Label, "Кандидатов на реранкинг");
  EXPECT_EQ(def("graph_extractors_query").Allowed,
            (std::vector<std::string>{"link", "hierarchy", "mermaid", "dictionary", "bpmn", "llm"}));
  EXPECT_EQ(Lookup("no_such_key"), nullptr);
}

TEST(Catalogue, PromptDefaults) {
  // Counts characters and not bytes. UTF-8 continuation bytes have the form 10xxxxxx and are
  // skipped, so "ж", two bytes long, adds one.
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  const auto& sp = def("system_prompt").Default;
  EXPECT_EQ(count(sp), 654u);
  EXPECT_NE(sp.find("ПРАВИЛА:"), std::string::npos);
  EXPECT_NE(sp.find("К сожалению, в базе знаний нет информации по данному вопросу."), std::string::npos);
  EXPECT_NE(sp.find("\n5. "), std::string::npos);
  const auto& rp = def("rewrite_prompt").Default;
  EXPECT_EQ(count(rp), 244u);
  // The rewrite prompt has to stay on a single line, while the system prompt above has numbered
  // lines.
  EXPECT_EQ(rp.find('\n'), std::string::npos);
}

TEST(Catalogue, DefJSONLeavesOutEmptyFields) {
  // A zero bound is left out of the JSON, so a reader cannot tell a minimum of 0 from no minimum.
  // False flags and empty lists are dropped in the same way.
  nlohmann::json j = def("max_chunks_per_doc");
  EXPECT_FALSE(j.contains("min"));  // zero bound
  EXPECT_EQ(j["max"], 20);
  EXPECT_FALSE(j.contains("requires_reindex"));
  EXPECT_FALSE(j.contains("allowed"));
  EXPECT_EQ(j["affects_answers"], true);
  j = def("graph_extractors_ingest");
  EXPECT_EQ(j["allowed"].size(), 6u);
  EXPECT_FALSE(j.contains("max"));
}

// One input with its expected outcome. An empty error means that the input is accepted and want is
// compared; otherwise want is not looked at.
struct NormCase {
  std::string key;
  std::string raw;
  std::string want;   // normalised text when ok
  std::string error;  // exact message otherwise
};

TEST(Normalize, EveryKind) {
  const std::string long8000(8000, 'x');
  std::string cyr8000;
  // 8000 Cyrillic letters take 16000 bytes, so a limit counted in bytes would reject this text.
  for (int i = 0; i < 8000; ++i) cyr8000 += "ж";
  // Two failures are kept apart: text that does not parse gets the message for its kind, and a
  // parsed value outside the bounds gets the range. So "1e400", too large for a double, is "not a
  // number", while "Inf" parses and fails the range. Accepted values are rewritten to one form: "
  // 080 " is decimal 80, not octal, and "360m" becomes "6h0m0s". For the ill-formed text, 7998
  // letters plus 3 bytes make 8001, one over the limit.
  const std::vector<NormCase> cases = {
      // int
      {"top_k", " 080 ", "80", ""},
      {"top_k", "+80", "80", ""},
      {"top_k", "300", "", "top_k: от 5 до 200"},
      {"top_k", "4", "", "top_k: от 5 до 200"},
      {"top_k", "5", "5", ""},
      {"top_k", "200", "200", ""},
      {"top_k", "12a", "", "top_k: целое число"},
      {"top_k", "1.0", "", "top_k: целое число"},
      {"top_k", "", "", "top_k: целое число"},
      {"top_k", "+-5", "", "top_k: целое число"},
      {"top_k", "99999999999999999999", "", "top_k: целое число"},
      {"top_k",
       "\xC0\xA0"
       "80",
       "", "top_k: целое число"},  // an overlong encoding is no blank
      {"max_chunks_per_doc", "-0", "0", ""},
      {"summary_min_section_chars", "100001", "", "summary_min_section_chars: от 500 до 100000"},
      // float
      {"dedup_jaccard_near", "0.95", "", "dedup_jaccard_near: от 0.2 до 0.9"},
      {"dedup_jaccard_near", "0.9", "0.9", ""},
      {"dedup_jaccard_near", "0.90", "0.9", ""},
      {"dedup_jaccard_near", "5e-1", "0.5", ""},
      {"search_max_distance", "1e-7", "0.0000001", ""},
      {"search_max_distance", " .5 ", "0.5", ""},
      {"search_max_distance", "0", "0", ""},
      {"search_max_distance", "NaN", "", "search_max_distance: число"},
      {"search_max_distance", "abc", "", "search_max_distance: число"},
      {"search_max_distance", "1e400", "", "search_max_distance: число"},
      {"search_max_distance", "Inf", "", "search_max_distance: от 0 до 2"},
      {"search_max_distance", "-infinity", "", "search_max_distance: от 0 до 2"},
      // Decimal and exponent forms only: no hexadecimal floats.
      {"dedup_cosine_strict", "0x1p-0", "", "dedup_cosine_strict: число"},
      {"dedup_cosine_strict", "0x1", "", "dedup_cosine_strict: число"},
      {"search_max_distance", "0X1.8P0", "", "search_max_distance: число"},
      {"llm_temperature", "1.6", "", "llm_temperature: от 0 до 1.5"},
      {"ostrel_min_confidence", "0.1", "", "ostrel_min_confidence: от 0.5 до 1"},
      // bool
      {"dedup_enabled", "T", "true", ""},
      {"dedup_enabled", " True ", "true", ""},
      {"dedup_enabled", "1", "true", ""},
      {"dedup_enabled", "FALSE", "false", ""},
      {"dedup_enabled", "f", "false", ""},
      {"dedup_enabled", "yes", "", "dedup_enabled: true или false"},
      {"dedup_enabled", "tRUE", "", "dedup_enabled: true или false"},
      // duration
      {"answer_cache_ttl", "360m", "6h0m0s", ""},
      {"answer_cache_ttl", "90s", "1m30s", ""},
      {"answer_cache_ttl", "0", "0s", ""},
      {"answer_cache_ttl", "168h", "168h0m0s", ""},
      {"answer_cache_ttl", "168h1s", "", "answer_cache_ttl: от 0s до 604800s"},
      {"answer_cache_ttl", "-1s", "", "answer_cache_ttl: от 0s до 604800s"},
      {"answer_cache_ttl", "8d", "", "answer_cache_ttl: длительность, например 30s, 15m, 6h"},
      {"answer_cache_ttl", "6", "", "answer_cache_ttl: длительность, например 30s, 15m, 6h"},
      {"rewrite_timeout", "500ms", "", "rewrite_timeout: от 1s до 30s"},
      {"rewrite_timeout", "2.5s", "2.5s", ""},
      // list
      {"graph_extractors_ingest", "Link, link ,BPMN,,", "link,bpmn", ""},
      {"graph_extractors_ingest", "llm", "llm", ""},
      // Lower-casing is Unicode's: the dotted capital I and the Kelvin sign lower to i and k.
      {"graph_extractors_ingest", "L\u0130NK,BPMN", "link,bpmn", ""},
      {"graph_extractors_query", "lin\u212A", "link", ""},
      {"graph_extractors_ingest", "link,graphql,nothing", "",
       "graph_extractors_ingest: допустимо link, hierarchy, mermaid, dictionary, bpmn, llm"},
      {"graph_extractors_ingest", " , ,", "", "graph_extractors_ingest: хотя бы одно значение"},
      // text
      {"rewrite_prompt", "  Перепиши вопрос.\r\n\t \n", "  Перепиши вопрос.", ""},
      {"rewrite_prompt", " \n\r\n\t ", "", "rewrite_prompt: не может быть пустым"},
      {"rewrite_prompt", "", "", "rewrite_prompt: не может быть пустым"},
      {"system_prompt", long8000, long8000, ""},
      {"system_prompt", long8000 + "x", "", "system_prompt: не длиннее 8000 символов"},
      {"system_prompt", cyr8000 + "\n", cyr8000, ""},
      {"system_prompt", cyr8000 + "ж", "", "system_prompt: не длиннее 8000 символов"},
      // Every byte of an ill-formed sequence (here an encoded surrogate) counts as one.
      {"system_prompt", std::string(7998, 'x') + "\xED\xA0\x80", "", "system_prompt: не длиннее 8000 символов"},
  };
  for (const auto& c : cases) {
    auto got = def(c.key).Normalize(c.raw);
    // Shortens the 8000-character inputs for the failure messages. The cut is by bytes and affects
    // the output only, not the value tested.
    std::string raw = c.raw.size() > 40 ? c.raw.substr(0, 40) + "…" : c.raw;
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is read here only if
      // there is an error, and *got below only if there is a value.
      EXPECT_TRUE(got.has_value()) << c.key << " " << raw << ": " << got.error().message();
      if (got) {
        EXPECT_EQ(*got, c.want) << c.key << " " << raw;
      }
    } else {
      EXPECT_FALSE(got.has_value()) << c.key << " " << raw << " gave " << *got;
      if (!got) {
        EXPECT_EQ(got.error().message(), c.error) << c.key << " " << raw;
      }
    }
  }
}

TEST(Normalize, UnknownKind) {
  Def d;
  d.Key = "odd";
  // A kind outside the known ones must be refused for any input, so that a mistyped definition
  // does not let values through unchecked.
  d.Kind = "colour";
  auto got = d.Normalize("red");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "odd: неизвестный тип");
}

TEST(Values, AccessorsFallBackToDefaults) {
  // The map holds raw text as a user might have stored it, valid and invalid mixed; nothing is
  // checked until an accessor reads it.
  Values v{{"top_k", " 080 "},
           {"top_n", "300"},
           {"dedup_jaccard_near", "0.95"},
           {"dedup_cosine_strict", "0.99"},
           {"graph_extractors_ingest", "Link, link ,BPMN,,"},
           {"graph_extractors_query", "link,nothing"},
           {"dedup_enabled", "F"},
           {"graph_expand_enabled", "maybe"},
           {"rewrite_prompt", "  \n"},
           {"unrelated", "7"}};
  EXPECT_EQ(v.Int("top_k"), 80);
  // The stored 300 is out of bounds, and the result is the default 5, not the nearest bound.
  EXPECT_EQ(v.Int("top_n"), 5);
  EXPECT_EQ(v.Int("rrf_k"), 60);
  // "7" would parse, but a key without a definition has no kind or bounds, so the stored text is
  // ignored and zero is returned.
  EXPECT_EQ(v.Int("unrelated"), 0);
  EXPECT_EQ(v.Int("no_such_key"), 0);
  EXPECT_DOUBLE_EQ(v.Float("dedup_jaccard_near"), 0.5);
  EXPECT_DOUBLE_EQ(v.Float("dedup_cosine_strict"), 0.99);
  EXPECT_DOUBLE_EQ(v.Float("dedup_cosine_near"), 0.9);
  EXPECT_EQ(v.List("graph_extractors_ingest"), (std::vector<std::string>{"link", "bpmn"}));
  // One unknown name discards the whole list, including the valid "link". The default that
  // replaces it has five extractors and does not include llm.
  EXPECT_EQ(v.List("graph_extractors_query"),
            (std::vector<std::string>{"link", "hierarchy", "mermaid", "dictionary", "bpmn"}));
  EXPECT_TRUE(v.List("no_such_key").empty());
  // "F" is a valid spelling of false and must be honoured, not mistaken for a bad value.
  EXPECT_FALSE(v.Bool("dedup_enabled"));
  EXPECT_FALSE(v.Bool("graph_expand_enabled"));  // invalid → default false
  EXPECT_TRUE(v.Bool("summaries_enabled"));
  // Only blanks remain in the stored prompt, which counts as empty and so gives the default.
  EXPECT_EQ(v.Text("rewrite_prompt"), def("rewrite_prompt").Default);
  EXPECT_EQ(v.Text("no_such_key"), "");

  Values empty;
  EXPECT_EQ(empty.Int("chunk_max_tokens"), 512);
  EXPECT_EQ(empty.Int("chunk_min_tokens"), 50);
  EXPECT_EQ(empty.Int("chunk_overlap_percent"), 12);
}

// The syncer's own settings: a value that does not parse or lies outside the bounds reads as
// the default, so that a typing error never turns refreshing or pruning off or up.
TEST(Values, SyncerSettings) {
  using namespace std::chrono_literals;
  // The first element is the stored text, with nullopt for a key that is not set. "0" is a real
  // choice and gives 0s, not the default. The upper bound is included: 168h is accepted and 169h
  // falls back to 1h.
  const std::pair<std::optional<std::string>, base::Duration> refresh[] = {
      {std::nullopt, 1h}, {"30m", 30min}, {" 6h ", 6h}, {"0", 0s},    {"168h", 168h},
      {"soon", 1h},       {"", 1h},       {"-1h", 1h},  {"169h", 1h}, {"8d", 1h},
  };
  for (const auto& [text, want] : refresh) {
    // A fresh object for each row, so the value of the previous row cannot stand in for an unset
    // one.
    Values v;
    if (text) v["acl_refresh_interval"] = *text;
    EXPECT_EQ(v.Duration("acl_refresh_interval"), want) << text.value_or("unset");
  }
  // Both ends of the range count, so 0 and 1 are kept as given. NaN needs a refusal of its own,
  // because it compares false with either bound and a plain range check might let it pass.
  const std::pair<std::optional<std::string>, double> share[] = {
      {std::nullopt, 0.5}, {"0.2", 0.2},  {"0", 0},      {"1", 1},     {" 0.25 ", 0.25},
      {"1.5", 0.5},        {"-0.1", 0.5}, {"half", 0.5}, {"NaN", 0.5}, {"", 0.5},
  };
  for (const auto& [text, want] : share) {
    Values v;
    if (text) v["sync_prune_max_share"] = *text;
    EXPECT_DOUBLE_EQ(v.Float("sync_prune_max_share"), want) << text.value_or("unset");
  }
  EXPECT_EQ(Values().Duration("answer_cache_ttl"), 6h);
  // Asking for the wrong kind gives zero and not the default: the number behind top_k has no unit
  // that could make it a duration.
  EXPECT_EQ(Values().Duration("top_k"), 0s);  // not a duration
  EXPECT_EQ(Values().Duration("no_such_key"), 0s);
}

TEST(Formatting, FloatsAndBounds) {
  // FormatFloat never uses an exponent here and writes as many digits as are needed to read the
  // same double back. That is why 0.1 + 0.2 shows its last digit, while 0.9 stays short.
  EXPECT_EQ(FormatFloat(0.9), "0.9");
  EXPECT_EQ(FormatFloat(1e-7), "0.0000001");
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(FormatGeneral(5), "5");
  EXPECT_EQ(FormatGeneral(0.8), "0.8");
  EXPECT_EQ(FormatGeneral(604800), "604800");
  // FormatGeneral changes to an exponent from a million up and below 0.0001. The largest duration
  // bound, 604800, is still written plainly.
  EXPECT_EQ(FormatGeneral(1e6), "1e+06");
  EXPECT_EQ(FormatGeneral(0.00001), "1e-05");
  EXPECT_EQ(FormatGeneral(0.0001), "0.0001");
}

}  // namespace
}  // namespace lorewell::params
