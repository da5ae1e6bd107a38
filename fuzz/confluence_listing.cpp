// A Confluence content listing through the live page source: the first two result pages
// are the input (so that "next" links are followed once), later ones are empty; restriction
// look-ups of ancestors outside the listing get a small fixed answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "served_input.h"
#include "source/live.h"

namespace {

lorewell::fuzz::ServedInput& served() {
  static lorewell::fuzz::ServedInput s([](const httplib::Request& req, httplib::Response& res, const std::string& input,
                                          int n) {
    const bool listing = req.path == "/rest/api/content" || req.path == "/rest/api/content/search";
    if (!listing) {
      res.set_content(
          R"({"restrictions":{"read":{"restrictions":{"user":{"results":[]},"group":{"results":[{"name":"staff"}]}}}}})",
          "application/json");
      return;
    }
    res.set_content(n <= 2 ? input : std::string(R"({"results":[]})"), "application/json");
  });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorewell;
  auto& s = served();
  s.Set(std::string(reinterpret_cast<const char*>(data), size));
  static auto src = [&] {
    auto live = source::NewLiveSource(s.URL(), "fuzz-token");
    live->WithPublicURL("https://wiki.example/wiki");
    return live;
  }();
  (void)src->FetchPages(base::Background(), {"DOC"}, std::nullopt);
  return 0;
}
