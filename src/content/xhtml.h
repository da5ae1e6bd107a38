#pragma once
// Confluence storage-format parser: a page body (XHTML with ac:/ri: namespaced macros and
// CDATA code bodies) becomes an ordered list of sections (content/section.h) — the prose
// under one heading, one table, or one code or diagram block — each with its heading, level
// and breadcrumb path.

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/section.h"

namespace lorewell::content {

// Stateless; one value serves any number of concurrent calls.
class Parser {
 public:
  // Never fails: a body the HTML5 parser cannot take, or whose walk yields nothing, falls back
  // to its markup-stripped text as one section; an empty or markup-only body gives an empty
  // list. The error alternative exists for callers that treat parsers uniformly.
  base::Result<std::vector<model::ParsedSection>> ParseXHTML(std::string_view title, std::string_view body) const;
  // The same under a context: fails with the context's error when it ends between stages
  // (the tree builder itself cannot be interrupted; nesting is bounded, so it is linear).
  base::Result<std::vector<model::ParsedSection>> ParseXHTML(const base::Context& ctx, std::string_view title,
                                                             std::string_view body) const;
};

}  // namespace lorewell::content
