#include "source/fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/unicode.h"

namespace lorewell::source {

using base::Error;
using base::Result;

namespace {

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return base::Fail("read " + path + ": " + std::strerror(err));
  return data;
}

// Page keys match whatever their letter case (Unicode simple case folding, so that the long s
// or the Kelvin sign count as s and k); a later spelling of a key replaces an earlier one.
nlohmann::ordered_json foldKeys(const nlohmann::ordered_json& page) {
  if (!page.is_object()) return page;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : page.items()) out[base::FoldCase(key)] = value;
  return out;
}

constexpr int kMaxNesting = 64;

Result<Pages> decodePages(const std::string& text) {
  try {
    // Copying a value (as the key folding does) recurses once per nesting level: a deeply
    // nested file would overflow the stack, so nesting is capped far above any page's needs.
    auto doc = nlohmann::ordered_json::parse(
        text, [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
          if (depth > kMaxNesting) throw std::runtime_error("fixture nesting is deeper than 64 levels");
          return true;
        });
    if (!doc.is_array())
      return base::Fail(std::string("cannot read a JSON ") + doc.type_name() + " as a list of pages");
    Pages pages;
    pages.reserve(doc.size());
    for (const auto& item : doc) {
      model::RawPage page;
      if (!item.is_null()) foldKeys(item).get_to(page);
      pages.push_back(std::move(page));
    }
    return pages;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace

std::unique_ptr<FixtureSource> NewFixtureSource(std::string filePath) {
  return std::make_unique<FixtureSource>(std::move(filePath));
}

Result<Pages> FixtureSource::FetchPages(const base::Context&, const std::vector<std::string>& spaceKeys,
                                        std::optional<base::Time> since) const {
  auto text = readFile(filePath_);
  if (!text) return base::Wrapped("read fixtures file " + base::Quote(filePath_), text.error());
  auto all = decodePages(*text);
  if (!all) return base::Wrapped("unmarshal fixtures", all.error());

  const bool incremental = IsIncremental(since);
  Pages kept;
  for (auto& page : *all) {
    if (!spaceKeys.empty() && std::find(spaceKeys.begin(), spaceKeys.end(), page.SpaceKey) == spaceKeys.end()) continue;
    if (incremental && page.LastUpdated < *since) continue;
    kept.push_back(std::move(page));
  }
  return kept;
}

Result<Pages> FixtureSource::FetchSelectivePages(const base::Context& ctx, const model::Space& space,
                                                 std::optional<base::Time> since) const {
  return FetchPages(ctx, {space.SpaceKey}, since);
}

base::Result<std::optional<model::RawPage>> FixtureSource::LookUpPage(const base::Context& ctx,
                                                                      const model::Space& space,
                                                                      const std::string& pageID) const {
  auto pages = FetchPages(ctx, {space.SpaceKey}, std::nullopt);
  if (!pages) return std::unexpected(pages.error());
  // As the synchronizer reads a listing: the last entry of an id counts.
  std::optional<model::RawPage> found;
  for (auto& page : *pages)
    if (page.PageID == pageID) found = std::move(page);
  if (found && found->Operation == "delete") found.reset();
  return found;
}

}  // namespace lorewell::source
