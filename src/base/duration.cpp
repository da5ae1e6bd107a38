/*
 * Converts between duration text and a nanosecond count, in both directions. Parsing adds up pairs
 * of number and unit in unsigned arithmetic, checks the sum against the largest int64 and applies
 * the sign at the end. Formatting takes the magnitude first, then picks either one small unit or a
 * split into hours, minutes and seconds. The work is done in integers except for a parsed
 * fraction, which goes through a double.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace lorewell::base {

namespace {

Error badDuration(std::string_view text) {
  std::string msg = "invalid duration \"";
  msg.append(text).append("\"");
  return Error(msg);
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                             // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60ULL * 1000000000ULL}, {"h", 3600ULL * 1000000000ULL},
};

Error tooLarge(std::string_view text) { return Error::WithCause(badDuration(text).message(), ErrDurationOutOfRange); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "-0" and "+0" pass too; other numbers need a unit, even
  // "00".
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(badDuration(text));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tests whole * 10 + digit <= kMax without computing a product that could wrap.
      if (whole > (kMax - (s[i] - '0')) / 10)
        overflow = true;
      else
        whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    bool had_int = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Once frac nears the limit, further digits are skipped without growing scale, so frac /
        // scale stays right to the digits kept.
        if (frac < kMax / 10) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_int && !had_frac) return Fail(badDuration(text));
    if (overflow) return Fail(tooLarge(text));
    s.remove_prefix(i);
    // Unit: the longest name that matches.
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
    }
    if (!unit) return Fail(badDuration(text));
    // "m" must not swallow the "m" of "ms": the longest-match rule above handles it.
    s.remove_prefix(unit->name.size());
    if (whole > kMax / unit->nanos) return Fail(tooLarge(text));
    uint64_t v = whole * unit->nanos;
    if (had_frac) {
      // For "1.5h", frac is 5 and scale 10, which adds 1800000000000 to the 3600000000000 of the
      // whole hour; the cast drops whatever is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
    }
    if (v > kMax - total) return Fail(tooLarge(text));
    total += v;
  }
  int64_t n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fmtFrac(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so that at least one digit stays before the point: v = 5 with prec 3 becomes "0005" and
  // then "0.005".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the lowest int64 value, whose positive counterpart does not
  // fit, from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = fmtFrac(u, 3) + "\xC2\xB5s";
    else
      out = fmtFrac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    // 5400 seconds give h = 1, m = 30 and s = 0, printed as "1h30m0s".
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += fmtFrac(s * 1000000000ULL + nanos, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace lorewell::base
