/*
 * Serves pages and attachments from one local JSON file. Each fetch reads and decodes the whole
 * file, stores the attachments it found under a mutex and only then filters the pages by space and
 * time. Page lookup goes through the same fetch; attachment listing answers from the stored map
 * and fetches once if the page is not in it. The Download text of an attachment carries a tag,
 * written while decoding, that later tells inline bytes from a neighbouring file.
 */
#include "source/fixture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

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
    // A short read means end of file or an error; ferror below tells the two apart.
    if (n < sizeof buf) break;
  }
  // Taken before fclose, which may overwrite errno.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return base::Fail("read " + path + ": " + std::strerror(err));
  return data;
}

// Page keys match whatever their letter case (Unicode simple case folding, so that the long s
// or the Kelvin sign count as s and k); a later spelling of a key replaces an earlier one.
nlohmann::ordered_json foldKeys(const nlohmann::ordered_json& page) {
  // Anything but an object passes through unchanged, so callers check the type themselves. Only
  // the top level is folded; nested objects such as attachments need their own call.
  if (!page.is_object()) return page;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : page.items()) out[base::FoldCase(key)] = value;
  return out;
}

constexpr int kMaxNesting = 64;
constexpr std::string_view kInline = "base64:";
constexpr std::string_view kFile = "path:";

// A null counts as a missing key: "version": null yields the fallback. A value of the wrong type
// throws, which decodePages turns into a failed Result.
template <typename T>
T field(const nlohmann::ordered_json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// The page's "attachments" entries; the bytes stay where they are until downloaded.
Attachments readAttachments(const nlohmann::ordered_json& page) {
  // Expects a page whose keys are already folded, since it looks up the lower-case name.
  Attachments out;
  auto list = page.find("attachments");
  if (list == page.end() || list->is_null()) return out;
  if (!list->is_array()) throw std::runtime_error("\"attachments\" of a page is no list");
  for (const auto& raw : *list) {
    const nlohmann::ordered_json item = foldKeys(raw);
    if (!item.is_object()) throw std::runtime_error("an attachment is no object");
    Attachment a;
    a.ID = field<std::string>(item, "id", "");
    a.FileName = field<std::string>(item, "file_name", "");
    a.MediaType = field<std::string>(item, "media_type", "");
    a.Version = field<int64_t>(item, "version", 1);
    if (a.ID.empty() || a.FileName.empty()) throw std::runtime_error("an attachment needs an \"id\" and a \"file_name\"");
    // Inline bytes win when both keys are given, and an empty text counts as absent.
    if (auto data = field<std::string>(item, "base64", ""); !data.empty()) {
      a.Download = std::string(kInline) + data;
    } else if (auto path = field<std::string>(item, "path", ""); !path.empty()) {
      // The tag is put in front even of a path that itself begins with "base64:", so the two kinds
      // cannot be confused.
      a.Download = std::string(kFile) + path;
    } else {
      throw std::runtime_error("attachment " + a.ID + " has neither \"base64\" nor \"path\"");
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  // Checked after whitespace is dropped, so line-wrapped text passes. EVP_DecodeBlock works on
  // whole groups of four characters.
  if (clean.size() % 4 != 0) return base::Fail("base64 text of a length that is no multiple of 4");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return base::Fail("invalid base64 text");
  // EVP_DecodeBlock counts padding as zero bytes, which must be cut off: "aGk=" decodes to 3
  // bytes, one "=" is found, and the 2 bytes of "hi" remain.
  size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One malformed entry fails the whole file. The attachments pointer may be null, in which case
// they are not read.
Result<Pages> decodePages(const std::string& text, std::map<std::string, Attachments, std::less<>>* attachments) {
  try {
    // Copying a value (as the key folding does) recurses once per nesting level: a deeply
    // nested file would overflow the stack, so nesting is capped far above any page's needs.
    auto doc = nlohmann::ordered_json::parse(
        text, [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
          // The exception ends parsing before foldKeys copies anything.
          if (depth > kMaxNesting) throw std::runtime_error("fixture nesting is deeper than 64 levels");
          return true;
        });
    if (!doc.is_array())
      return base::Fail(std::string("cannot read a JSON ") + doc.type_name() + " as a list of pages");
    Pages pages;
    pages.reserve(doc.size());
    for (const auto& item : doc) {
      model::RawPage page;
      if (!item.is_null()) {
        const nlohmann::ordered_json folded = foldKeys(item);
        folded.get_to(page);
        // A page without attachments still gets an empty entry, which tells ListAttachments that
        // the page is known. For a repeated id the last entry replaces the earlier one.
        if (attachments && folded.is_object()) (*attachments)[page.PageID] = readAttachments(folded);
      }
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
  std::map<std::string, Attachments, std::less<>> attachments;
  auto all = decodePages(*text, &attachments);
  if (!all) return base::Wrapped("unmarshal fixtures", all.error());
  {
    // Reached only after a successful decode, so a failed read leaves the previous map in place.
    // The lock covers just the swap, not the file access.
    std::lock_guard lock(mu_);
    attachments_ = std::move(attachments);
  }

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
  // An empty SpaceKey still makes a list of one element, so it selects pages with an empty key,
  // not all spaces.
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
  // Tested after the loop so that the last entry decides: an upsert followed by a delete gives no
  // page, a delete followed by an upsert gives the page.
  if (found && found->Operation == "delete") found.reset();
  return found;
}

Result<Attachments> FixtureSource::ListAttachments(const base::Context& ctx, const model::RawPage& page) const {
  // Returns a copy and releases the lock on return. FetchPages takes the same non-recursive mutex,
  // so holding it across that call would deadlock.
  auto held = [&]() -> std::optional<Attachments> {
    std::lock_guard lock(mu_);
    if (auto it = attachments_.find(page.PageID); it != attachments_.end()) return it->second;
    return std::nullopt;
  };
  std::optional<Attachments> files = held();
  if (!files) {
    // A page the last read did not hold (a looked-up one): the file as it is now.
    if (auto read = FetchPages(ctx, {}, std::nullopt); !read) return std::unexpected(read.error());
    files = held();
  }
  if (!files) return Attachments{};
  // Sizes as a listing reports them, so that a file over the limit is not read at all.
  for (auto& a : *files) {
    // Download starts with one of the two tags because readAttachments sets no other, so the else
    // branch cuts off kFile without testing for it.
    std::string_view where = a.Download;
    if (where.starts_with(kInline)) {
      where.remove_prefix(kInline.size());
      size_t pad = 0;
      while (pad < 2 && pad < where.size() && where[where.size() - 1 - pad] == '=') ++pad;
      // Four characters carry three bytes, less the padding: "aGk=" gives 4 / 4 * 3 - 1 = 2.
      a.Size = static_cast<int64_t>(where.size() / 4 * 3 - pad);
    } else if (auto path = beside(where.substr(kFile.size())); path) {
      // With an error code, a missing file does not throw; Size just stays unset.
      std::error_code ec;
      const auto size = std::filesystem::file_size(*path, ec);
      if (!ec) a.Size = static_cast<int64_t>(size);
    }
  }
  return *files;
}

std::optional<std::filesystem::path> FixtureSource::beside(std::string_view relative) const {
  // Compared by component, so "a..b" is allowed while "img/../a.png" is refused. Absolute paths
  // must go because operator/ would drop the folder in front of them.
  const std::filesystem::path rel{std::string(relative)};
  // Only files beside the fixture file: a fixture names no other place on the machine.
  if (rel.empty() || rel.is_absolute() ||
      std::any_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".."; }))
    return std::nullopt;
  // "data/pages.json" and "img/a.png" give "data/img/a.png".
  return std::filesystem::path(filePath_).parent_path() / rel;
}

Result<std::string> FixtureSource::DownloadAttachment(const base::Context&, const model::RawPage& page,
                                                      const Attachment& attachment, int64_t maxBytes) const {
  Result<std::string> data;
  if (attachment.Download.starts_with(kInline)) {
    data = decodeBase64(std::string_view(attachment.Download).substr(kInline.size()));
  } else if (attachment.Download.starts_with(kFile)) {
    const std::string_view rel = std::string_view(attachment.Download).substr(kFile.size());
    auto full = beside(rel);
    if (!full) return base::Fail("path " + base::Quote(rel) + " leaves the fixture folder");
    std::error_code ec;
    const auto size = std::filesystem::file_size(*full, ec);
    // Refuses a large file before reading it. If the size cannot be had, readFile goes ahead and
    // reports its own error.
    if (!ec && static_cast<int64_t>(size) > maxBytes) return base::Fail(fmt::format("{} bytes, more than {}", size, maxBytes));
    data = readFile(full->string());
  } else {
    return base::Fail("attachment " + attachment.ID + " of page " + page.PageID + " has no bytes");
  }
  if (!data) return std::unexpected(data.error());
  // Covers inline data and a file that grew after the size check; exactly maxBytes is still
  // accepted.
  if (static_cast<int64_t>(data->size()) > maxBytes)
    return base::Fail(fmt::format("{} bytes, more than {}", data->size(), maxBytes));
  return data;
}

}  // namespace lorewell::source
