#pragma once
// Small byte-string helpers shared by every package. ASCII white space only; Unicode-aware
// text handling lives with the code that needs it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lorewell::base {

inline bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at every occurrence of `sep`; an empty input gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

inline char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

// Splits at commas, trims each piece, drops empty ones, keeps the order.
std::vector<std::string> SplitCommaList(std::string_view s);

// The text in double quotes with backslash escapes, as error messages quote values: \" and
// \\, \n \t \r and the other C escapes, \xhh for other control bytes and invalid UTF-8,
// \uhhhh for C1 controls and the no-break space; other UTF-8 stays as it is.
std::string Quote(std::string_view s);

// The text with every occurrence of `secret` replaced by "[redacted]", in any letter case
// and in its JSON-escaped forms; the text as it is when the secret is empty. For peer
// answers that may echo a token back into an error text.
std::string RedactSecret(std::string text, std::string_view secret);

// The one redaction of error and log texts that may hold URLs, connection strings or echoed
// secrets: every secret as RedactSecret does, the user information of every URL in the text
// (also of a malformed one: all between "://" and the last '@' of the authority), and every
// password=value, each replaced by "[redacted]".
std::string Redact(std::string text, std::initializer_list<std::string_view> secrets = {});

// How much of a peer's body an error text, log line or stored row keeps.
inline constexpr size_t kExcerptBytes = 512;

// The text when it is at most `max` bytes; otherwise its first `max` bytes, cut back to a
// whole UTF-8 sequence, followed by "… (N bytes)" with the whole size.
std::string Excerpt(std::string_view text, size_t max = kExcerptBytes);

// Appends `s` as a JSON string literal, escaped so that it is safe inside HTML: \" and \\,
// \b \f \n \r \t, \u00hh for the other control bytes and for <, > and &, \u2028 and \u2029
// for the line and paragraph separators, and \ufffd for every byte of invalid UTF-8; other
// UTF-8 stays as it is. Identifiers are hashed over this form: it must not change.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace lorewell::base
