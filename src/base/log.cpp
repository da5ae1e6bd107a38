#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"

namespace lorewell::base::log {

namespace {

struct State {
  std::mutex mu;
  Format format = Format::Console;
  Sink sink;
  std::atomic<int> min_level{0};
};

State& state() {
  static State* s = new State();  // never destroyed: logging may happen during exit
  return *s;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

const char* consoleLevel(Level l) {
  switch (l) {
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
    case Level::Fatal:
      return "FTL";
  }
  return "???";
}

const char* levelColor(Level l) {
  switch (l) {
    case Level::Debug:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[31m";
    case Level::Error:
    case Level::Fatal:
      return "\x1b[1m\x1b[31m";
  }
  return "";
}

// Texts reach the log from peers (error pages, ids, bodies): they may hold invalid UTF-8 and
// control bytes. On the console line a value is written as it is only when that is safe and
// unambiguous; otherwise it is quoted with every such byte escaped (base::Quote), so no ESC,
// CR or NUL from outside reaches a terminal.
std::string consoleText(std::string_view s) {
  std::string quoted = base::Quote(s);
  const bool plain = quoted.size() == s.size() + 2 && !s.empty() && s.find_first_of(" =") == std::string_view::npos;
  return plain ? std::string(s) : quoted;
}

std::string consoleValue(const nlohmann::ordered_json& v) {
  if (v.is_string()) return consoleText(v.get_ref<const std::string&>());
  if (v.is_array()) {  // a list of texts, each quoted the same way
    std::string out = "[";
    for (const auto& item : v) {
      if (out.size() > 1) out += ',';
      out += item.is_string() ? base::Quote(item.get_ref<const std::string&>()) : consoleValue(item);
    }
    return out + "]";
  }
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A message is the code's own phrase, but one that embeds outside text is escaped the same
// way, without quotes.
std::string consoleMessage(std::string_view message) {
  std::string quoted = base::Quote(message);
  if (quoted.size() == message.size() + 2) return std::string(message);
  return quoted.substr(1, quoted.size() - 2);
}

std::string formatConsole(Level level, std::string_view message, const nlohmann::ordered_json& fields, bool color) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  auto paint = [&](const char* code, std::string_view text) {
    if (color)
      line.append(code).append(text).append("\x1b[0m");
    else
      line.append(text);
  };
  paint("\x1b[90m", clock);
  line += ' ';
  paint(levelColor(level), consoleLevel(level));
  line += ' ';
  line.append(consoleMessage(message));
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    line += ' ';
    bool is_err = it.key() == "error";
    paint(is_err ? "\x1b[31m" : "\x1b[36m", it.key() + "=");
    if (is_err && color)
      paint("\x1b[1m\x1b[31m", consoleValue(it.value()));
    else
      line += consoleValue(it.value());
  }
  line += '\n';
  return line;
}

std::string formatJSON(Level level, std::string_view message, const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json obj;
  obj["level"] = levelName(level);
  obj["time"] = base::FormatRFC3339(base::Time::Now());
  obj["message"] = std::string(message);
  for (auto it = fields.begin(); it != fields.end(); ++it) obj[it.key()] = it.value();
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

void SetFormat(Format f) {
  std::lock_guard lock(state().mu);
  state().format = f;
}

void SetMinLevel(Level l) { state().min_level.store(static_cast<int>(l)); }

void SetSink(Sink sink) {
  std::lock_guard lock(state().mu);
  state().sink = std::move(sink);
}

bool Enabled(Level l) { return static_cast<int>(l) >= state().min_level.load(); }

struct Event::Fields {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
};

Event::Event(Level level) : level_(level), enabled_(Enabled(level) || level == Level::Fatal) {
  if (enabled_) fields_ = std::make_unique<Fields>();
}
Event::Event(Event&&) noexcept = default;
Event::~Event() = default;

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_->json[std::string(key)] = std::string(value);
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled_) fields_->json[std::string(key)] = value;
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (enabled_) fields_->json[std::string(key)] = value;
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (enabled_) fields_->json[std::string(key)] = value;
  return *this;
}
Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (enabled_) fields_->json[std::string(key)] = values;
  return *this;
}
Event& Event::Dur(std::string_view key, base::Duration value) {
  if (enabled_) fields_->json[std::string(key)] = std::chrono::duration<double, std::milli>(value).count();
  return *this;
}
Event& Event::Err(const base::Error& err) {
  // Error texts may quote a URL or connection string: no credentials reach a line.
  if (enabled_) fields_->json["error"] = base::Redact(err.message());
  return *this;
}

void Event::Msg(std::string_view message) {
  if (enabled_) {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Logging never ends the program (a fatal event aside): should formatting fail after
    // all, the line says so instead of throwing out of the caller.
    std::string line;
    try {
      line = s.format == Format::JSON ? formatJSON(level_, message, fields_->json)
                                      : formatConsole(level_, message, fields_->json, !s.sink && isatty(STDERR_FILENO));
    } catch (const std::exception&) {
      line = s.format == Format::JSON ? std::string("{\"level\":\"") + levelName(level_) +
                                            "\",\"message\":\"log event could not be written\"}\n"
                                      : std::string(consoleLevel(level_)) + " log event could not be written\n";
    }
    if (s.sink) {
      s.sink(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  if (level_ == Level::Fatal) std::exit(1);
}

}  // namespace lorewell::base::log
