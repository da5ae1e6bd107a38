// Browser addresses of Confluence pages: the item's "webui" link resolved against the base
// URL, with the base's context path added exactly once. URL handling follows the usual
// reference rules (RFC 3986): escaped paths are kept as written when they are valid, dot
// segments are removed, the link's query and fragment are carried over.

#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/unicode.h"
#include "source/live.h"

namespace lorewell::source {

namespace {

// Splits URLs into parts and joins them again, to build a page's browser address and to compare
// the origins of two URLs. Both public functions put their input through parseURL, which checks it
// and leaves path and fragment escaped in a URLRef. livePageURL then joins the two paths, while
// sameOrigin compares the normalized strings from origin. Unusable input raises no error: it ends
// as an empty string or false. Part selects the characters that the escaping helpers let stand.
enum class Part { Path, Fragment, Host };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether escape writes the byte as %XX. A '?' is escaped in a path, where it would start the
// query, but stands in a fragment. '%' falls to the default, so escape needs decoded text: "%20"
// would become "%2520".
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') return false;
  if (part == Part::Host) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        return true;
    }
  }
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    case '?':
      return part == Part::Path;
    case '!':
    case '(':
    case ')':
    case '*':
      return part != Part::Fragment;
    default:
      return true;
  }
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX sequences and gives nothing when a '%' lacks two hex digits. For a host, an ASCII
// character outside the host set, such as a space, fails too, while bytes from 0x80 up pass.
// Several callers discard the text and use this purely as a check.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Stops before reading past the end: in "%4" i + 2 equals the size, in "%41" it is still
      // inside.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (part == Part::Host && c < 0x80 && shouldEscape(c, part)) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, since a negative char would give a negative index into hex. UTF-8
  // is escaped byte by byte, so "é" becomes "%C3%A9".
  for (unsigned char c : s) {
    if (shouldEscape(c, part)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Looser than shouldEscape: delimiters such as '(' or '[' may stand unescaped. A '%' passes
// without a look at its digits, so callers run unescape first.
bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

// The escaped form of a path or fragment as written: kept when it is a valid encoding,
// otherwise re-escaped from its decoded value.
std::string escapedForm(std::string_view raw, Part part) {
  // "a(b)" is valid and stays as it is. "a (b)" fails on the space, so the whole text is rewritten
  // as "a%20%28b%29".
  if (validEncoded(raw, part)) return std::string(raw);
  auto plain = unescape(raw, part);
  return plain ? escape(*plain, part) : std::string(raw);
}

struct URLRef {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  bool hasUser = false;
  // As written, with any port and brackets but without user information.
  std::string host;
  std::string path;  // escaped form
  bool forceQuery = false;
  std::string query;     // as written
  std::string fragment;  // escaped form
};

// Cuts the text from the outside in: fragment, scheme, query, authority, then path. The order
// matters, because a '?' or ':' after '#' belongs to the fragment and a '/' in the query must not
// end the host.
std::optional<URLRef> parseURL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  URLRef u;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    std::string_view frag = s.substr(hash + 1);
    if (!unescape(frag, Part::Fragment)) return std::nullopt;
    u.fragment = escapedForm(frag, Part::Fragment);
    s = s.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // No scheme can start this way, so the text is read as relative. "1a:b" is then refused
      // below for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = base::ToLowerASCII(s.substr(0, i));
      s = s.substr(i + 1);
    }
    break;
  }
  // A lone final '?' leaves an empty query, which the flag records so that livePageURL can write
  // it back. In "a?b?" the first '?' splits and the query is "b?".
  if (s.ends_with('?') && s.find('?') == s.size() - 1) {
    u.forceQuery = true;
    s.remove_suffix(1);
  } else if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!s.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // opaque ("mailto:x"): no host, no path
    std::string_view first = s.substr(0, s.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !s.starts_with("///")) && s.starts_with("//")) {
    std::string_view rest = s.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    // The colons of a bracketed IPv6 address are not port separators, so the port is looked for
    // after ']'.
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
    }
    // Starts at 1 because port still holds its colon; "host:" therefore passes with an empty port.
    for (size_t i = 1; i < port.size(); ++i)
      if (port[i] < '0' || port[i] > '9') return std::nullopt;
    if (!unescape(host, Part::Host)) return std::nullopt;
    u.host = std::string(host);
  }
  if (!unescape(s, Part::Path)) return std::nullopt;
  u.path = escapedForm(s, Part::Path);
  return u;
}

// Removes "." and ".." segments from an absolute path, keeping a trailing slash they imply.
std::string removeDotSegments(std::string_view full) {
  if (full.empty()) return "";
  // Joining the empty segment before the first '/' doubles the leading slash, which is removed at
  // the end. "/a/b/../c" grows to "//a/b", falls back to "//a", becomes "//a/c" and returns as
  // "/a/c". A ".." at the root is dropped.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos)
        first = true;
      else
        dst += str.substr(0, index);
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// "scheme://host:port" of an http(s) URL with a host and no user information: scheme and
// host in lower case, the port without leading zeros, the scheme's default port filled in.
std::optional<std::string> origin(std::string_view text) {
  auto u = parseURL(text);
  if (!u || !u->hasAuthority || u->hasUser || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  std::string_view host = u->host, port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // The bracket is certain to be found, as parseURL refuses a host that opens one without
    // closing it.
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (port.starts_with(':')) port.remove_prefix(1);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (host.empty()) return std::nullopt;
  std::string out = u->scheme + "://" + base::ToLowerASCII(host) + ":";
  if (port.empty())
    out += u->scheme == "https" ? "443" : "80";
  else
    out += port;
  return out;
}

}  // namespace

bool sameOrigin(std::string_view a, std::string_view b) {
  auto oa = origin(a);
  // The test of oa comes first because two empty optionals compare equal, which would make two
  // unusable URLs match.
  return oa && oa == origin(b);
}

std::string livePageURL(std::string_view baseText, std::string_view webLink) {
  auto base = parseURL(baseText);
  if (!base || base->host.empty() || base->hasUser || (base->scheme != "http" && base->scheme != "https")) return "";
  // Trimmed before parsing, since parseURL refuses control characters such as a trailing newline.
  // The local variable base does not hide the namespace here: lookup before "::" ignores
  // variables.
  std::string_view linkText = base::TrimUnicodeSpace(webLink);
  auto link = parseURL(linkText);
  if (!link || link->path.empty() || !link->scheme.empty() || linkText.starts_with("//")) return "";

  std::string basePath = base->path;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  std::string_view linkPath = link->path;
  while (linkPath.starts_with('/')) linkPath.remove_prefix(1);
  std::string pagePath = "/" + std::string(linkPath);
  // With base path "/wiki", "/display/X" becomes "/wiki/display/X" and "/wiki/display/X" stays.
  // The added "/" in the test keeps "/wikipedia" from counting as already prefixed.
  if (!basePath.empty() && basePath != pagePath && !pagePath.starts_with(basePath + "/"))
    pagePath = basePath + pagePath;
  if (!unescape(pagePath, Part::Path)) return "";

  std::string out = base->scheme + "://" + base->host + removeDotSegments(escapedForm(pagePath, Part::Path));
  // Query and fragment come from the link alone; those of the base are dropped.
  if (link->forceQuery || !link->query.empty()) out += "?" + link->query;
  if (!link->fragment.empty()) out += "#" + link->fragment;
  return out;
}

}  // namespace lorewell::source
