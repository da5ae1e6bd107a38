#pragma once
// The process-wide structured logger. An event has a level, a message and named fields;
// an error goes under "error". Two writers: a human-readable console line (syncer) and one
// JSON object per line (flowkeeper). A fatal event ends the process with status 1.
//
//   log::Info().Str("space", key).Int("pages", n).Msg("space synced");

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lorewell::base::log {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

enum class Format {
  Console,  // "15:04:05 INF message key=value" with the local time of day
  JSON,     // {"level":"info","time":"…","message":"…",…fields}
};

// Where finished lines go; the default writes to standard error.
using Sink = std::function<void(std::string_view line)>;

void SetFormat(Format f);
void SetMinLevel(Level l);
void SetSink(Sink sink);  // an empty Sink restores standard error
bool Enabled(Level l);

class Event {
 public:
  explicit Event(Level level);
  Event(Event&&) noexcept;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);
  // Milliseconds, as a number.
  Event& Dur(std::string_view key, base::Duration value);
  Event& Err(const base::Error& err);
  // Writes the event. A fatal event then ends the process with exit status 1.
  void Msg(std::string_view message);

 private:
  Level level_;
  bool enabled_;
  // The named fields in insertion order; kept out of this header, which most files include.
  // Absent when the event is disabled.
  struct Fields;
  std::unique_ptr<Fields> fields_;
};

inline Event Debug() { return Event(Level::Debug); }
inline Event Info() { return Event(Level::Info); }
inline Event Warn() { return Event(Level::Warn); }
inline Event Error() { return Event(Level::Error); }
inline Event Fatal() { return Event(Level::Fatal); }

}  // namespace lorewell::base::log
