// The named character references of HTML (the standard's full list, 2231 names), for
// htmlUnescape. Names ending in ";" need it; the few without are the legacy forms that HTML
// also accepts without a semicolon. Sorted by name in byte order; values are UTF-8. The list
// itself is the data file html_entities.txt, written out as a table at build time
// (cmake/embed_html_entities.cmake); the lookup below relies on its order, checked here.

#include <algorithm>
#include <iterator>

#include "graph/internal.h"

namespace lorewell::graph {

namespace {

struct namedReference {
  std::string_view name;
  std::string_view value;
};

constexpr namedReference kNamedReferences[] = {
#include "graph/html_entities_table.inc"
};

static_assert(std::ranges::is_sorted(kNamedReferences, {}, &namedReference::name));

}  // namespace

std::optional<std::string_view> namedCharacterReference(std::string_view name) {
  const auto* end = std::end(kNamedReferences);
  const auto* it = std::lower_bound(std::begin(kNamedReferences), end, name,
                                    [](const namedReference& r, std::string_view n) { return r.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return it->value;
}

}  // namespace lorewell::graph
