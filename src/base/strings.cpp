/*
 * Splits, joins, escapes, shortens and redacts byte strings. The two escapers, Quote and
 * AppendJSONString, walk a text alike: ASCII bytes are handled one by one, the rest goes through
 * DecodeRune, whose one-byte step marks invalid UTF-8. Redact first runs RedactSecret for each
 * secret, which derives the escaped forms with AppendJSONString and replaces them through
 * replaceFold and findFold; it then hides URL user information and password values by their
 * position in the text.
 */
#include "base/strings.h"

#include "base/unicode.h"

namespace lorewell::base {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // `find` with an empty separator matches at `start` each time and the loop would never advance,
  // so the whole text becomes the one piece.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The tail is added even when it is empty, so n separators give n + 1 pieces: "a,,b," gives
      // "a", "", "b" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> SplitCommaList(std::string_view s) {
  std::vector<std::string> out;
  for (auto& piece : Split(s, ",")) {
    auto t = TrimSpace(piece);
    // `t` is a view into `piece`, which dies with the list from Split, so the result takes a copy.
    // " a, ,b" gives "a" and "b".
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The remaining control bytes and DEL have no short escape: 0x1B becomes \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = DecodeRune(s, i);
    // Only a failed decode consumes one byte here. A U+FFFD that is really in the text takes three
    // bytes and is copied below.
    if (i - start == 1) {  // not a well-formed sequence
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (cp <= 0xA0) {
      out += "\\u00";
      out += hex[(cp >> 4) & 15];
      out += hex[cp & 15];
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Advanced before the switch, because each `continue` in it goes straight back to the while
      // condition.
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    if (i - start == 1) {  // not a well-formed sequence
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

std::string Excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // `text[cut]` is the first byte left out; if it is a continuation byte, the cut would split a
  // sequence. With max 4, "abcé" (5 bytes) has 0xA9 at index 4, so the cut moves to 3 and the
  // result is "abc… (5 bytes)".
  size_t cut = max;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes)";
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `needle` next occurs in `text` at or after `from`, ASCII letters in any case.
size_t findFold(std::string_view text, std::string_view needle, size_t from) {
  // An empty needle would match at every position and keep replaceFold from advancing.
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lowerASCII(text[i + k]) == lowerASCII(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// One pass, so that a text full of echoes costs no more than its length.
void replaceFold(std::string& text, std::string_view needle, std::string_view with) {
  size_t pos = findFold(text, needle, 0);
  if (pos == std::string::npos) return;
  std::string out;
  size_t copied = 0;
  // The search resumes behind the match in the unchanged `text`, so matches do not overlap and the
  // inserted marker is not searched.
  for (; pos != std::string::npos; pos = findFold(text, needle, pos + needle.size())) {
    out.append(text, copied, pos - copied).append(with);
    copied = pos + needle.size();
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// Ends of the authority part of a URL written in a text: a path, query or fragment, white
// space or a quote.
bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '\\' || IsASCIISpace(c);
}

}  // namespace

std::string RedactSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The secret as written, and as a JSON encoder may have escaped it (control bytes, <, >
  // and & as \u00hh; a solidus as \/), each in any letter case.
  std::string json;
  AppendJSONString(json, secret);
  // Drops the two quotes AppendJSONString puts around the text, since an echoed secret may stand
  // inside a longer string.
  json = json.substr(1, json.size() - 2);
  std::string solidus;
  for (char c : json) solidus += c == '/' ? std::string("\\/") : std::string(1, c);
  for (const std::string& form : {std::string(secret), json, solidus}) replaceFold(text, form, kRedacted);
  return text;
}

std::string Redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) text = RedactSecret(std::move(text), secret);
  // The user information of every URL, also of one that is malformed otherwise: what lies
  // between "://" and the last '@' before the authority ends.
  for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const size_t at = text.rfind('@', end == start ? start : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.replace(start, at - start, kRedacted);
  }
  // Connection strings and query parameters: password=value.
  for (size_t pos = findFold(text, "password=", 0); pos != std::string::npos;
       pos = findFold(text, "password=", pos + 1)) {
    size_t start = pos + std::string_view("password=").size(), end = start;
    // A quoted value may hold blanks, so it runs through its closing quote, or to the end of the
    // text when there is none: password='a b' host=h becomes password=[redacted] host=h.
    if (end < text.size() && text[end] == '\'') {
      end = text.find('\'', end + 1);
      end = end == std::string::npos ? text.size() : end + 1;
    } else {
      while (end < text.size() && text[end] != '&' && text[end] != '"' && !IsASCIISpace(text[end])) ++end;
    }
    // The key stays in place and the marker does not contain it, so searching on from `pos + 1`
    // cannot find the same spot again.
    text.replace(start, end - start, kRedacted);
  }
  return text;
}

}  // namespace lorewell::base
