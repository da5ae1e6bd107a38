#include "bpmnsource/record.h"

#include <expat.h>

#include <algorithm>
#include <optional>

#include "base/hash.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "documents/document.h"

namespace lorewell::bpmnsource {

namespace {

constexpr std::string_view kBPMNModelNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";
constexpr char kNSSep = base::kXMLNamespaceSeparator;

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

namespace {

// The second, plain pass of validateXML: the ids of BPMN process elements.
class ProcessIDScan {
 public:
  base::Result<std::string> Run(std::string_view data) {
    XML_Parser p = base::NewStrictXMLParser<&ProcessIDScan::onRefused>(this);
    if (!p) return base::Fail("invalid BPMN XML");
    parser_ = p;
    XML_SetStartElementHandler(p, onStart);
    bool ok = base::ParseXML(p, data);
    XML_ParserFree(p);
    if (failure_) return std::unexpected(*failure_);
    if (!ok) return base::Fail("invalid BPMN XML");
    if (id_.empty()) return base::Fail("BPMN process ID required");
    return id_;
  }

 private:
  void fail(base::Error e) {
    if (failure_) return;
    failure_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }
  static void onRefused(void* u, base::XMLRefusal, const XML_Char*) {
    static_cast<ProcessIDScan*>(u)->fail(base::Error("invalid BPMN XML"));
  }
  static void XMLCALL onStart(void* u, const XML_Char* name, const XML_Char** atts) {
    auto& s = *static_cast<ProcessIDScan*>(u);
    if (s.failure_) return;
    std::string_view n(name);
    auto sep = n.find(kNSSep);
    if (sep == std::string_view::npos || n.substr(0, sep) != kBPMNModelNS || n.substr(sep + 1) != "process") return;
    if (!s.id_.empty()) return s.fail(base::Error("multiple BPMN processes are ambiguous"));
    std::string id;
    for (const XML_Char** a = atts; a && a[0]; a += 2)
      if (std::string_view(a[0]) == "id") id = a[1];
    s.id_ = std::move(id);
  }

  XML_Parser parser_ = nullptr;
  std::string id_;
  std::optional<base::Error> failure_;
};

}  // namespace

base::Result<std::string> validateXML(std::string_view data) {
  static const ingestion::DocumentParser parser;
  auto sections = parser.ParseSections("source.bpmn", data);
  if (!sections) return base::Wrapped("validate BPMN", sections.error());
  ProcessIDScan scan;
  return scan.Run(data);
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
