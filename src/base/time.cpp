/*
 * Converts between Time and its text forms. Formatting goes through toCivil, which breaks an
 * instant into calendar fields; parsing reads fixed positions with `digits`, then the optional
 * fraction and the required offset, and checks the field ranges before it builds the instant. The
 * instant is held in UTC, so the offset is added when writing and subtracted when reading.
 */
#include "base/time.h"

#include <cstdio>

namespace lorewell::base {

using namespace std::chrono;

Time Time::Now() { return Time(time_point_cast<microseconds>(system_clock::now())); }

namespace {

struct Civil {
  int y;
  unsigned mo, d, h, mi, s;
  int64_t us;
};

Civil toCivil(Time::Micros tp) {
  // `floor` rounds down also before 1970, which keeps `rest` from being negative: one microsecond
  // before the epoch gives 1969-12-31 and 23:59:59.999999.
  auto days = floor<std::chrono::days>(tp);
  year_month_day ymd(days);
  auto rest = tp - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return {int(ymd.year()),     unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
          unsigned(m.count()), unsigned(s.count()),   rest.count()};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // `out` is written only on success; too short a text fails here before any byte is read.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  Civil c = toCivil(t.tp() + minutes(t.offset_minutes()));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.y, c.mo, c.d, c.h, c.mi, c.s);
  std::string out(buf, n);
  if (c.us) {
    char frac[8];
    // Padding to six digits keeps the leading zeros that give the fraction its value: 5000 µs is
    // "005000", then "005".
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(c.us));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  int off = t.offset_minutes();
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, so that hours and minutes are both taken from a positive
    // number: -210 gives -03:30.
    int a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 60, a % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, sec;
  // The length test comes before the first separator is read; the indexes up to 18 depend on it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t i = 19;
  int64_t us = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".25" adds 2 * 100000 and 5 * 10000, giving 250000 µs. After six digits `scale` is 0, so
      // further digits are accepted but dropped.
      us += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int off = 0;
  if (i >= s.size()) return bad();
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh)) return bad();
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, om)) return bad();
      i += 3;
    } else if (i < s.size()) {
      if (!digits(s, i, 2, om)) return bad();
      i += 2;
    }
    off = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year(y), month(mo), day(d)};
  // `ok` rejects dates such as 30 February. Second 60, a leap second, is accepted and carries over
  // in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // 10:00 at +03:00 is stored as 07:00 UTC, with 180 kept as the offset.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(us) - minutes(off);
  return Time(time_point_cast<microseconds>(tp), off);
}

std::string FormatUTCMinutes(const Time& t) {
  Civil c = toCivil(t.tp());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u", c.y, c.mo, c.d, c.h, c.mi);
  return buf;
}

}  // namespace lorewell::base
