#pragma once
// Durations in the familiar "1h30m", "90s", "1.5h", "500ms" syntax.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace lorewell::base {

// Wrapped by ParseDuration when the text is well formed but more than a Duration holds
// (about 2562047h).
inline const Error ErrDurationOutOfRange = Error::Sentinel("duration out of range");

// Parses an optional sign followed by one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h); a bare "0" is allowed.
Result<Duration> ParseDuration(std::string_view text);

// Canonical text: "0s"; below one second in the largest of ms, µs, ns that is at least 1
// ("1.5ms"); otherwise hours (when at least one), minutes (whenever hours are) and seconds
// ("6h0m0s", "1m30s", "8s", "2.5s"); negative values get a leading minus.
std::string FormatDuration(Duration d);

// Seconds with fraction, as a double.
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace lorewell::base
