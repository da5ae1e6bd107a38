// lorewell-preview: shows how the index would see one file, without any database. Prints the
// sections the file turns into and then the chunks made of them, one JSON object per line.
//
//   lorewell-preview [options] FILE                 any supported document, by extension
//   lorewell-preview --xhtml [--title T] FILE       a Confluence storage-format body
//   lorewell-preview --attachment-of T [--max-bytes N] FILE
//                                                   a file attached to the page titled T, as
//                                                   syncer reads it (type and size rules, breadcrumbs)
//
// Exit status: 0 on success, 1 when the file cannot be read or parsed (the parser's message
// on standard error), 2 on a command-line error.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "content/chunker.h"
#include "content/screening.h"
#include "content/xhtml.h"
#include "documents/attachment.h"
#include "documents/document.h"
#include "model/model.h"

namespace {

using lorewell::model::ParsedSection;
using json = nlohmann::ordered_json;

// The last path component.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

json sectionJSON(size_t index, const ParsedSection& s) {
  json j = {{"kind", "section"},
            {"index", index},
            {"heading", s.Heading},
            {"level", s.Level},
            {"breadcrumbs", s.Breadcrumbs},
            {"content_type", s.ContentType},
            {"content", s.Content}};
  if (!s.TableHeader.empty()) j["table_header"] = s.TableHeader;
  if (!s.TableRows.empty()) j["table_rows"] = s.TableRows;
  return j;
}

void printLine(const json& j) {
  // Invalid UTF-8 cannot reach here from the parsers, but a storage-format body is taken as
  // it comes: replace rather than throw.
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows the sections and chunks a file turns into, as JSON lines."};
  std::string file;
  bool xhtml = false;
  std::string title;
  std::string pageID = "preview";
  lorewell::content::ChunkerConfig cfg = lorewell::content::kDefaultChunkerConfig;
  bool screen = false;
  std::string attachmentOf;
  int64_t maxBytes = lorewell::documents::kDefaultAttachmentMaxBytes;
  app.add_option("FILE", file, "the file to read")->required();
  app.add_flag("--xhtml", xhtml, "read FILE as a Confluence storage-format body");
  auto* attached = app.add_option("--attachment-of", attachmentOf,
                                  "read FILE as syncer reads a file attached to the page of this title")
                       ->excludes("--xhtml");
  app.add_option("--max-bytes", maxBytes, "with --attachment-of: larger files are skipped (attachment_max_bytes)")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
      ->needs(attached)
      ->capture_default_str();
  app.add_option("--title", title, "page title for --xhtml (default: the file name)");
  app.add_option("--page-id", pageID, "page id the chunk ids are made from")->capture_default_str();
  app.add_option("--max-tokens", cfg.MaxTokens, "largest chunk, in estimated tokens")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_option("--min-tokens", cfg.MinTokens, "chunks below this merge into their predecessor")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  app.add_option("--overlap", cfg.OverlapPercent, "share of the paragraph budget repeated, in percent")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_flag("--screen", screen, "mark the chunks that injection screening would withhold");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the usage or the complaint; --help is a success, any other error status 2.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "lorewell-preview: open " << file << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  const std::string name = baseName(file);

  std::vector<ParsedSection> sections;
  if (xhtml) {
    std::stringstream body;
    body << in.rdbuf();
    if (title.empty()) title = name;
    auto parsed = lorewell::content::Parser().ParseXHTML(title, body.str());
    if (!parsed) {
      std::cerr << "lorewell-preview: " << parsed.error().message() << '\n';
      return 1;
    }
    sections = std::move(*parsed);
  } else if (!attachmentOf.empty()) {
    std::stringstream data;
    data << in.rdbuf();
    const std::string bytes = data.str();
    if (!lorewell::documents::ReadableAttachment(name) || static_cast<int64_t>(bytes.size()) > maxBytes) {
      std::cerr << "lorewell-preview: syncer skips " << name << ": "
                << (lorewell::documents::ReadableAttachment(name) ? "larger than --max-bytes"
                                                                  : "a type it does not read")
                << '\n';
      return 1;
    }
    auto parsed = lorewell::documents::ReadAttachment(attachmentOf, name, bytes);
    if (!parsed) {
      std::cerr << "lorewell-preview: " << parsed.error().message() << '\n';
      return 1;
    }
    sections = std::move(*parsed);
  } else {
    auto parsed = lorewell::documents::DocumentParser().ParseSections(name, in);
    if (!parsed) {
      std::cerr << "lorewell-preview: " << parsed.error().message() << '\n';
      return 1;
    }
    sections = std::move(*parsed);
  }
  for (size_t i = 0; i < sections.size(); ++i) printLine(sectionJSON(i + 1, sections[i]));

  lorewell::model::RawPage page;
  page.PageID = pageID;
  page.Title = xhtml ? title : name;
  auto chunks = lorewell::content::NewChunker(cfg).ChunkSections(sections, page);
  if (!chunks) {
    std::cerr << "lorewell-preview: " << chunks.error().message() << '\n';
    return 1;
  }
  for (const auto& c : *chunks) {
    json j = {{"kind", "chunk"},
              {"chunk_id", c.ChunkID},
              {"content_type", c.ContentType},
              {"token_count", c.TokenCount},
              {"text", c.ChunkText}};
    if (screen) {
      auto match = lorewell::content::DetectInjection(c.ChunkText);
      j["withheld"] = match.matched;
      if (match.matched) j["reason"] = std::string(match.reason);
    }
    printLine(j);
  }
  return 0;
}
