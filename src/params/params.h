#pragma once
// The catalogue of run-time parameters that administrators tune through the settings table:
// for every key its section, kind, default, bounds and labels; validation and normalisation
// of stored values; typed access to a set of stored values that falls back to the catalogue
// default whenever a value is missing or invalid.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace lorewell::params {

// The value type of a parameter: "int", "float", "bool", "duration", "list" or "text".
using Kind = std::string;

inline constexpr std::string_view KindInt = "int";
inline constexpr std::string_view KindFloat = "float";
inline constexpr std::string_view KindBool = "bool";
inline constexpr std::string_view KindDuration = "duration";
inline constexpr std::string_view KindList = "list";
inline constexpr std::string_view KindText = "text";

// Longest accepted text value, in Unicode code points.
inline constexpr int64_t MaxTextLength = 8000;

struct Def {
  std::string Key;      // "key"
  std::string Section;  // "section": search, indexing, generation, checks, prompts, graph, duplicates
  params::Kind Kind;    // "kind"
  std::string Label;    // "label"
  std::string Help;     // "help"
  // "default": used when nothing valid is stored; kept exactly as written ("0.90", "6h").
  std::string Default;
  double Min = 0;                    // "min", omit-if-empty; inclusive; seconds for durations
  double Max = 0;                    // "max", omit-if-empty; inclusive; seconds for durations
  bool RequiresReindex = false;      // "requires_reindex", omit-if-empty
  bool AffectsAnswers = false;       // "affects_answers", omit-if-empty
  std::vector<std::string> Allowed;  // "allowed", omit-if-empty: admissible list members

  // Validates a raw stored text and returns its normalised form, or an error whose message
  // (in Russian, starting with the key) is meant for administrators.
  base::Result<std::string> Normalize(std::string_view raw) const;
};

void to_json(nlohmann::json& j, const Def& d);
void to_json(nlohmann::ordered_json& j, const Def& d);

// The ordered catalogue of every parameter, built once.
const std::vector<Def>& Defs();

// The definition of a key, or nullptr when the key is not in the catalogue.
const Def* Lookup(std::string_view key);

// Settings key → raw stored text, as read from the settings table. Every accessor normalises
// the stored text with the key's definition and falls back to the catalogue default when the
// key is missing or its value invalid; a key outside the catalogue reads as empty text.
struct Values : std::map<std::string, std::string, std::less<>> {
  using map::map;
  Values() = default;
  Values(const std::map<std::string, std::string>& m) : map(m.begin(), m.end()) {}

  int64_t Int(std::string_view key) const;                    // 0 when the text is no integer
  double Float(std::string_view key) const;                   // 0 when the text is no number
  bool Bool(std::string_view key) const;                      // false when the text is no boolean
  std::vector<std::string> List(std::string_view key) const;  // empty for empty text
  base::Duration Duration(std::string_view key) const;        // zero when the text is no duration
  std::string Text(std::string_view key) const;

 private:
  std::string normalized(std::string_view key) const;
};

// Shortest decimal text that reads back as the same double, never in exponent form
// (0.9 → "0.9", 1e-7 → "0.0000001").
std::string FormatFloat(double v);
// Shortest general form, exponent only for very large or small values (5, 0.8, 604800, 1e+06).
std::string FormatGeneral(double v);

}  // namespace lorewell::params
