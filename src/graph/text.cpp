// Matching and text helpers of the extractors.

#include <cstdlib>
#include <map>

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

const std::map<std::string, char32_t, std::less<>>& namedEntities() {
  static const std::map<std::string, char32_t, std::less<>> table = {
      {"amp", '&'},        {"lt", '<'},         {"gt", '>'},         {"quot", '"'},       {"apos", '\''},
      {"nbsp", 0xA0},      {"iexcl", 0xA1},     {"cent", 0xA2},      {"pound", 0xA3},     {"curren", 0xA4},
      {"yen", 0xA5},       {"brvbar", 0xA6},    {"sect", 0xA7},      {"uml", 0xA8},       {"copy", 0xA9},
      {"ordf", 0xAA},      {"laquo", 0xAB},     {"not", 0xAC},       {"shy", 0xAD},       {"reg", 0xAE},
      {"macr", 0xAF},      {"deg", 0xB0},       {"plusmn", 0xB1},    {"sup2", 0xB2},      {"sup3", 0xB3},
      {"acute", 0xB4},     {"micro", 0xB5},     {"para", 0xB6},      {"middot", 0xB7},    {"cedil", 0xB8},
      {"sup1", 0xB9},      {"ordm", 0xBA},      {"raquo", 0xBB},     {"frac14", 0xBC},    {"frac12", 0xBD},
      {"frac34", 0xBE},    {"iquest", 0xBF},    {"times", 0xD7},     {"divide", 0xF7},    {"ndash", 0x2013},
      {"mdash", 0x2014},   {"lsquo", 0x2018},   {"rsquo", 0x2019},   {"sbquo", 0x201A},   {"ldquo", 0x201C},
      {"rdquo", 0x201D},   {"bdquo", 0x201E},   {"hellip", 0x2026},  {"bull", 0x2022},    {"euro", 0x20AC},
      {"trade", 0x2122},   {"larr", 0x2190},    {"rarr", 0x2192},    {"uarr", 0x2191},    {"darr", 0x2193},
      {"harr", 0x2194},    {"ensp", 0x2002},    {"emsp", 0x2003},    {"thinsp", 0x2009},  {"zwnj", 0x200C},
      {"zwj", 0x200D},     {"lrm", 0x200E},     {"rlm", 0x200F},     {"numero", 0x2116},  {"minus", 0x2212},
  };
  return table;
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
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 32) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      bool valid = !digits.empty() && digits.size() <= 8;
      for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
          valid = false;
      if (valid) {
        unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = base::kRuneError;
        base::AppendRune(out, static_cast<char32_t>(v));
        done = true;
      }
    } else if (auto it = namedEntities().find(ref); it != namedEntities().end()) {
      base::AppendRune(out, it->second);
      done = true;
    }
    if (done) {
      i = semi + 1;
    } else {
      out.push_back(s[i++]);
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
