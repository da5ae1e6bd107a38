#pragma once
// Absolute instants with the UTC offset they were written in, and their RFC 3339 text.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lorewell::base {

class Time {
 public:
  using Micros = std::chrono::sys_time<std::chrono::microseconds>;

  // The zero instant, 0001-01-01T00:00:00Z: what a missing time reads as.
  Time() = default;
  explicit Time(Micros tp, int offset_minutes = 0) : tp_(tp), offsetMinutes_(offset_minutes) {}

  static Time Now();
  static Time FromUnixMicros(int64_t us) { return Time(Micros(std::chrono::microseconds(us))); }

  bool IsZero() const { return tp_ == kZero; }
  Micros tp() const { return tp_; }
  int64_t UnixMicros() const { return tp_.time_since_epoch().count(); }
  int offset_minutes() const { return offsetMinutes_; }
  Time UTC() const { return Time(tp_, 0); }

  Time Add(std::chrono::microseconds d) const { return Time(tp_ + d, offsetMinutes_); }

  // Instants compare by the moment they name, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) { return a.tp_ == b.tp_; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.tp_ <=> b.tp_; }

 private:
  static constexpr Micros kZero = Micros(std::chrono::sys_days(std::chrono::year(1) / 1 / 1));
  Micros tp_ = kZero;
  int offsetMinutes_ = 0;
};

// RFC 3339 with the fraction of a second when it is not zero (trailing zeros dropped), in the
// time's own offset ("Z" for UTC): 2024-05-01T10:00:00.5+03:00.
std::string FormatRFC3339(const Time& t);

// Reads RFC 3339 ("T" or a blank between date and time, "Z" or ±hh:mm, ±hhmm or ±hh), as
// written by JSON peers and by PostgreSQL's timestamptz output.
Result<Time> ParseRFC3339(std::string_view text);

// "YYYY-MM-DD hh:mm" in UTC.
std::string FormatUTCMinutes(const Time& t);

}  // namespace lorewell::base
