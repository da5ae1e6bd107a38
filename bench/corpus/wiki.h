#pragma once
// A deterministic synthetic wiki for end-to-end benchmarks: several Confluence spaces of
// unequal size (the first is the largest), each a page tree with storage-format bodies in the
// mix a bank's wiki has — Russian and English prose, headings, lists, admonitions, tables,
// code and Mermaid macros, links to other pages by title (in the same and in other spaces),
// user mentions and external links, read restrictions on some pages (their descendants
// inherit them through the ancestor chain) and a few parents that the space listing does not
// return, so their restrictions are fetched one by one. Service names drawn in the diagrams
// recur in the prose, so the graph extractors find entities and links as they would in the
// real wiki. The same options always give the same pages, byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lorewell::bench {

struct WikiOptions {
  size_t pages = 2000;        // listed pages over all spaces
  size_t bytes = 10'000'000;  // storage-format bytes over all listed pages, roughly (±5%)
  size_t spaces = 3;          // space i holds a share of the pages proportional to (spaces - i)
  uint32_t seed = 1;
  // Pages in a thousand whose text carries an instruction aimed at a language model, so that
  // screening quarantines a chunk of them now and then.
  int injectionPerMille = 3;
};

struct WikiPage {
  std::string id;  // numeric, unique over the wiki
  std::string space;
  std::string title;  // unique within its space
  std::string body;   // storage-format XHTML
  int64_t version = 1;
  std::string when;                    // RFC 3339
  std::vector<std::string> ancestors;  // root first, direct parent last
  std::vector<std::string> users;      // read restriction of the page itself
  std::vector<std::string> groups;
  bool listed = true;  // false: a parent reachable only by id
};

struct Wiki {
  std::vector<std::string> spaces;  // keys, largest space first
  std::vector<WikiPage> pages;      // listed and unlisted, parents before their children
};

Wiki GenerateWiki(const WikiOptions& opts);

// Storage-format bytes of the listed pages of one space.
size_t SpaceBytes(const Wiki& wiki, const std::string& space);

}  // namespace lorewell::bench
