// Matching and text helpers of the extractors.

#include <algorithm>

#include "base/unicode.h"
#include "graph/internal.h"

namespace lorewell::graph {

void forEachMatch(const RE2& re, std::string_view text,
                  const std::function<bool(const std::vector<std::string_view>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sp(n);
  std::vector<std::string_view> groups(n);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, sp.data(), n)) return;
    for (int i = 0; i < n; ++i) groups[i] = std::string_view(sp[i].data(), sp[i].size());
    if (!fn(groups)) return;
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (groups[0].empty()) {
      if (end >= text.size()) return;
      size_t next = end;
      base::DecodeRune(text, next);
      pos = next;
    } else {
      pos = end;
    }
  }
}

std::vector<std::string_view> firstMatch(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sp(n);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, sp.data(), n)) return {};
  std::vector<std::string_view> groups(n);
  for (int i = 0; i < n; ++i) groups[i] = std::string_view(sp[i].data(), sp[i].size());
  return groups;
}

namespace {

bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What HTML reads for the references &#128; to &#159;: the Windows-1252 characters.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest name without ";" that HTML knows ("frac12", "middot", ...).
constexpr size_t kLongestLegacyName = 6;
// The longest name with ";" ("CounterClockwiseContourIntegral;").
constexpr size_t kLongestName = 32;

// Decodes the numeric reference at s[i] == '&', s[i + 1] == '#'; returns the end of what it
// read, or i when no digit follows.
size_t numericReference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  char32_t v = 0;
  for (; j < s.size(); ++j) {
    int d = hex ? hexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
    if (d < 0) break;
    v = v > 0x10FFFF ? v : v * (hex ? 16 : 10) + static_cast<char32_t>(d);  // saturates above the range
  }
  if (j == digits) return i;
  if (j < s.size() && s[j] == ';') ++j;
  if (v >= 0x80 && v <= 0x9F) {
    v = kWindows1252[v - 0x80];
  } else if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    v = base::kRuneError;
  }
  base::AppendRune(out, v);
  return j;
}

// Decodes the named reference at s[i] == '&'; returns the end of what it read, or i when no
// name is known there.
size_t namedReference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < s.size() && isASCIIAlnum(s[j])) ++j;
  if (j < s.size() && s[j] == ';') ++j;
  std::string_view name = s.substr(i + 1, j - i - 1);
  if (name.empty()) return i;
  if (name.size() <= kLongestName) {
    if (auto v = namedCharacterReference(name)) {
      out.append(*v);
      return j;
    }
  }
  // A legacy name followed by more letters or digits: "&notit;" reads as "¬" and "it;".
  for (size_t n = std::min(name.size() - 1, kLongestLegacyName); n > 1; --n) {
    if (auto v = namedCharacterReference(name.substr(0, n))) {
      out.append(*v);
      return i + 1 + n;
    }
  }
  return i;
}

}  // namespace

std::string htmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t next = i + 1 < s.size() && s[i + 1] == '#' ? numericReference(s, i, out) : namedReference(s, i, out);
    if (next == i) {
      out.push_back(s[i++]);
    } else {
      i = next;
    }
  }
  return out;
}

Edge makeEdge(std::string src, std::string dst, std::string rel, std::string extractor, std::string label,
              std::string evidence) {
  Edge e;
  e.Src = std::move(src);
  e.Dst = std::move(dst);
  e.Weight = RelationWeight(rel);
  e.Rel = std::move(rel);
  e.Extractor = std::move(extractor);
  e.Label = std::move(label);
  e.EvidenceChunkID = std::move(evidence);
  return e;
}

}  // namespace lorewell::graph
