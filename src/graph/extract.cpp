// The link and hierarchy extractors.

#include <set>

#include "graph/internal.h"

namespace lorewell::graph {

namespace {

// Turns a page's links and its place in the document tree into graph edges. For xhtml bodies both
// LinkExtractor and LinkedTitles go through forEachTitleLink, so the titles listed are the nodes
// the edges point at. Markdown links are instead resolved as paths against the linking document's
// key and mapped to page ids by DocumentIDForKey. HierarchyExtractor ignores the body and works
// from the ancestors and the document key. Both extractors return an empty result for a page
// without chunks. The regular expressions are function-local statics, compiled on first use.
const RE2& acLinkRe() {
  static const RE2 re("(?s)<ac:link[^>]*>(.*?)</ac:link>");
  return re;
}
// The attributes are captured as one run, since their order varies; attrRe picks them apart.
const RE2& riPageRe() {
  static const RE2 re("<ri:page\\s+([^>]*?)/?>");
  return re;
}
const RE2& riAttachmentRe() {
  static const RE2 re(R"re(<ri:attachment\s+[^>]*?ri:filename="([^"]*)")re");
  return re;
}
const RE2& attrRe() {
  static const RE2 re(R"re(ri:(content-title|space-key)="([^"]*)")re");
  return re;
}
// The lazy group leaves out a closing "]]>", so the captured text is the same with and without the
// CDATA wrapper.
const RE2& linkBody() {
  static const RE2 re(
      "(?s)<ac:(?:plain-text-)?link-body>(?:<!\\[CDATA\\[)?(.*?)(?:\\]\\]>)?</ac:(?:plain-text-)?link-body>");
  return re;
}
const RE2& mdLinkRe() {
  static const RE2 re("\\[([^\\]]*)\\]\\(([^)\\s]+)\\)");
  return re;
}

// Lexical clean of a slash-separated path: "." and empty segments go, ".." removes the
// segment before it (kept at the front of a relative path that climbs above its start).
std::string cleanPath(std::string_view p) {
  // For "svc/docs/../api.md" the ".." pops "docs" and leaves "svc/api.md". A rooted path drops a
  // ".." at its start, a relative one keeps it, and "a/.." comes out as ".".
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would collapse to ".".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) r = ".";
  return r;
}

std::string_view dirOf(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : key.substr(0, slash);
}

bool endsWithMD(std::string_view t) {
  if (t.size() < 3) return false;
  std::string_view tail = t.substr(t.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

// Calls fn(title node, link text) for every page link of a storage-format body with a title.
// A link to an attachment names the file: attachments are stored under their file name as
// title, in their page's space (that of the page the link names, else the linking page's).
template <class F>
void forEachTitleLink(const Page& page, F&& fn) {
  forEachMatch(acLinkRe(), page.Body, [&](const std::vector<std::string_view>& m) {
    std::string_view inside = m[1];
    auto file = firstMatch(riAttachmentRe(), inside);
    auto ref = firstMatch(riPageRe(), inside);
    if (ref.empty() && file.empty()) return true;
    std::string space = page.SpaceKey, title;
    if (!ref.empty())
      forEachMatch(attrRe(), ref[1], [&](const std::vector<std::string_view>& a) {
        if (a[1] == "content-title") {
          title = htmlUnescape(a[2]);
        } else {
          space = htmlUnescape(a[2]);
        }
        return true;
      });
    // Must come after the attributes are read: the file name replaces the page's title but keeps
    // its space, so page "Runbook" in space OPS with file plan.pdf gives title plan.pdf in OPS.
    if (!file.empty()) title = htmlUnescape(file[1]);
    if (title.empty()) return true;
    auto body = firstMatch(linkBody(), inside);
    // Without a link body the title serves as the text.
    fn(TitleNode(space, title), body.empty() ? title : htmlUnescape(body[1]));
    return true;
  });
}

class LinkExtractor final : public Extractor {
 public:
  std::string Name() const override { return "link"; }
  bool AddsEntities() const override { return false; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks, const std::vector<Entity>&) const override {
    Result res;
    if (chunks.empty()) return res;
    std::set<std::string, std::less<>> linked;
    const std::string src = "page:" + page.PageID;
    const evidenceIndex evidence(chunks);
    auto emit = [&](std::string dst, std::string_view text) {
      // Recorded before `dst` is moved from. Callers test this set first, so the first link to a
      // destination supplies the edge's evidence.
      linked.insert(dst);
      res.Edges.push_back(makeEdge(src, std::move(dst), "links_to", Name(), "", evidence.find(text)));
    };

    if (page.Format == "xhtml") {
      forEachTitleLink(page, [&](std::string dst, const std::string& text) {
        if (!linked.contains(dst)) emit(std::move(dst), text);
      });
    } else if (page.Format == "markdown") {
      size_t slash = page.DocKey.find('/');
      if (slash == std::string::npos) return res;
      // The trailing slash keeps a sibling collection out: "svc2/x.md" starts with "svc" but not
      // with "svc/".
      const std::string prefix = page.DocKey.substr(0, slash) + "/";
      const std::string self = "page:" + page.PageID;
      forEachMatch(mdLinkRe(), page.Body, [&](const std::vector<std::string_view>& m) {
        std::string_view target = m[2];
        if (target.find("://") != std::string_view::npos || target.starts_with("#") || target.starts_with("mailto:"))
          return true;
        // Cut before the extension test, so "setup.md#install" counts as a link to setup.md.
        if (size_t h = target.find('#'); h != std::string_view::npos) target = target.substr(0, h);
        if (!endsWithMD(target) || target.starts_with("/")) return true;
        // From "svc/docs/a.md", "../api.md" resolves to "svc/api.md" and is kept;
        // "../../other/x.md" resolves to "other/x.md", outside the prefix, and is dropped.
        std::string resolved = cleanPath(std::string(dirOf(page.DocKey)) + "/" + std::string(target));
        if (!resolved.starts_with(prefix)) return true;
        std::string dst = "page:" + DocumentIDForKey(page.SpaceKey, resolved);
        if (dst == self || linked.contains(dst)) return true;
        emit(std::move(dst), m[1]);
        return true;
      });
    }
    return res;
  }
};

class HierarchyExtractor final : public Extractor {
 public:
  std::string Name() const override { return "hierarchy"; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks, const std::vector<Entity>&) const override {
    Result res;
    if (chunks.empty()) return res;
    // Relies on the empty check above; the first chunk is the evidence of every edge made here.
    const std::string& evidence = chunks.front().ChunkID;
    const std::string self = "page:" + page.PageID;
    if (!page.AncestorIDs.empty()) {
      const std::string_view rel = page.Format == kFormatAttachment ? "attached_to" : "child_of";
      res.Edges.push_back(makeEdge(self, "page:" + page.AncestorIDs.back(), std::string(rel), Name(), "", evidence));
    }
    size_t slash = page.DocKey.find('/');
    if (slash != std::string::npos) {
      std::string collection = page.DocKey.substr(0, slash);
      // A document hangs off its collection's README at whatever depth: "svc/docs/a.md" becomes a
      // child of "svc/README.md". The README itself skips this edge but can still get the
      // describes edge below.
      std::string readme = "page:" + DocumentIDForKey(page.SpaceKey, collection + "/README.md");
      if (readme != self) res.Edges.push_back(makeEdge(self, readme, "child_of", Name(), "", evidence));
      // A collection name for which EntityKey gives no key adds neither edge nor entity.
      if (auto key = EntityKey(collection)) {
        res.Edges.push_back(makeEdge(self, "entity:" + *key, "describes", Name(), "", evidence));
        res.Entities.push_back(Entity{.Key = *key,
                                      .Kind = "service",
                                      .Aliases = {},
                                      .Origin = "dictionary",
                                      .ReviewStatus = "approved",
                                      .Enabled = true});
      }
    }
    return res;
  }
};

}  // namespace

std::unique_ptr<const Extractor> newLinkExtractor() { return std::make_unique<LinkExtractor>(); }
std::unique_ptr<const Extractor> newHierarchyExtractor() { return std::make_unique<HierarchyExtractor>(); }

// Lists each node once, in order of first appearance, and needs no chunks; a format other than
// xhtml gives an empty list.
std::vector<std::string> LinkedTitles(const Page& page) {
  std::vector<std::string> out;
  if (page.Format != "xhtml") return out;
  std::set<std::string, std::less<>> seen;
  forEachTitleLink(page, [&](std::string node, const std::string&) {
    if (seen.insert(node).second) out.push_back(std::move(node));
  });
  return out;
}

}  // namespace lorewell::graph
