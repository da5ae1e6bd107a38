// Outside texts (error pages, ids, listing bodies) through both log writers. Every line must
// come out: the console line as valid UTF-8 without control bytes but its final newline, the
// JSON line as one strict JSON object carrying the texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"

namespace {

std::string last;

void logAll(std::string_view message, std::string_view value, std::string_view error) {
  lorewell::base::log::Error()
      .Str("page_id", value)
      .Strs("spaces", {std::string(value), std::string(error)})
      .Err(lorewell::base::Error(std::string(error)))
      .Msg(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    lorewell::base::log::SetSink([](std::string_view line) { last.assign(line); });
    return true;
  }();
  (void)once;
  // Three texts, split at the first two 0xff bytes (message, a field, an error).
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\xff');
  std::string_view message = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  size_t b = rest.find('\xff');
  std::string_view value = rest.substr(0, b);
  std::string_view error = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  lorewell::base::log::SetFormat(lorewell::base::log::Format::Console);
  last.clear();
  logAll(message, value, error);
  if (last.empty() || last.back() != '\n' || !lorewell::base::ValidUTF8(last)) __builtin_trap();
  for (size_t i = 0; i + 1 < last.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }

  lorewell::base::log::SetFormat(lorewell::base::log::Format::JSON);
  last.clear();
  logAll(message, value, error);
  auto doc = nlohmann::json::parse(last, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc["page_id"].is_string() || !doc["error"].is_string())
    __builtin_trap();
  return 0;
}
