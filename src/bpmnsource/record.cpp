#include "bpmnsource/record.h"

#include <algorithm>

#include "base/hash.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "bpmn/definition.h"

namespace lorewell::bpmnsource {

namespace {

void appendKey(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void appendString(std::string& out, std::string_view key, std::string_view value, bool& first) {
  appendKey(out, key, first);
  base::AppendJSONString(out, value);
}

void appendOptString(std::string& out, std::string_view key, std::string_view value, bool& first) {
  if (!value.empty()) appendString(out, key, value, first);
}

}  // namespace

std::string ToJSON(const Record& r) {
  std::string out = "{";
  bool first = true;
  appendString(out, "page_id", r.PageID, first);
  appendString(out, "source_id", r.SourceID, first);
  appendString(out, "space_key", r.SpaceKey, first);
  appendString(out, "kind", r.Kind, first);
  appendString(out, "environment", r.Environment, first);
  appendOptString(out, "definition_id", r.DefinitionID, first);
  appendString(out, "process_key", r.ProcessKey, first);
  appendOptString(out, "xml_process_id", r.XMLProcessID, first);
  if (r.Version != 0) {
    appendKey(out, "version", first);
    out += std::to_string(r.Version);
  }
  appendOptString(out, "git_commit", r.GitCommit, first);
  appendOptString(out, "git_path", r.GitPath, first);
  appendString(out, "xml_hash", r.XMLHash, first);
  appendKey(out, "principals", first);
  out += '[';
  for (size_t i = 0; i < r.Principals.size(); ++i) {
    if (i) out += ',';
    base::AppendJSONString(out, r.Principals[i]);
  }
  out += ']';
  appendString(out, "title", r.Title, first);
  appendString(out, "url", r.URL, first);
  appendOptString(out, "lifecycle", r.Lifecycle, first);
  out += '}';
  return out;
}

const RE2& uuidPattern() {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}

base::Result<std::vector<std::string>> principals(std::string_view source, std::string_view environment,
                                                  std::string_view space, const std::vector<std::string>& allowed) {
  if (base::TrimUnicodeSpace(source).empty() || base::TrimUnicodeSpace(environment).empty() ||
      base::TrimUnicodeSpace(space).empty())
    return base::Fail("source ID, environment and space key required");
  if (allowed.empty()) return base::Fail("explicit restricted principals required; ACL unknown");
  for (const std::string& p : allowed) {
    if (p.empty() || base::TrimUnicodeSpace(p) != p ||
        p.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || p == "*" ||
        base::EqualFold(p, "public") || base::EqualFold(p, "anonymous"))
      return base::Fail("invalid restricted principal");
  }
  std::vector<std::string> out = allowed;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<Budget> limits(int64_t size, int count) {
  if (size < 0 || count < 0) return base::Fail("negative collection limit");
  Budget b{size == 0 ? kDefaultMaxBytes : size, count == 0 ? kDefaultMaxRecords : count};
  if (b.bytes > kCeilingMaxBytes || b.records > kCeilingMaxRecords)
    return base::Fail("collection limit exceeds safety ceiling");
  return b;
}

std::string pageID(std::string_view kind, std::string_view source, std::string_view environment,
                   std::string_view identity) {
  std::string arr = "[";
  base::AppendJSONString(arr, kind);
  arr += ',';
  base::AppendJSONString(arr, source);
  arr += ',';
  base::AppendJSONString(arr, environment);
  arr += ',';
  base::AppendJSONString(arr, identity);
  arr += ']';
  return "bpmn-" + base::Sha256Hex(arr);
}

base::Result<std::string> validateXML(std::string_view data) {
  auto def = bpmn::Parse(data);
  if (!def) return base::Wrapped("validate BPMN", def.error());
  // Every process tag counts, also one inside extension or diagram content: a definition the
  // index files as one process must not hold a second one anywhere.
  std::string id;
  for (const std::string& tag : def->processTags) {
    if (!id.empty()) return base::Fail("multiple BPMN processes are ambiguous");
    id = tag;
  }
  if (id.empty()) return base::Fail("BPMN process ID required");
  return id;
}

base::Result<Record> snapshot(std::string_view kind, std::string_view source, std::string_view environment,
                              std::string_view space, std::string_view identity,
                              const std::vector<std::string>& allowed, std::string_view data) {
  auto processID = validateXML(data);
  if (!processID) return std::unexpected(processID.error());
  Record r;
  r.XMLHash = base::Sha256Hex(data);
  r.PageID = pageID(kind, source, environment, identity);
  r.Kind = kind;
  r.SourceID = source;
  r.Environment = environment;
  r.SpaceKey = space;
  r.ProcessKey = std::move(*processID);
  r.XML = std::string(data);
  r.Principals = allowed;
  r.Lifecycle = "unknown";
  return r;
}

}  // namespace lorewell::bpmnsource
