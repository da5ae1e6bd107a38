#include "bpmnsource/engine.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"

namespace lorewell::bpmnsource {

namespace {

using base::Fail;
using base::Result;
using json = nlohmann::ordered_json;

constexpr auto kCollectTimeout = std::chrono::seconds(30);
constexpr auto kRequestTimeout = std::chrono::seconds(15);

// The base URL in its normalised written form with every trailing "/" removed, or nothing
// when it is not an absolute http(s) URL with a host and without credentials, query or
// fragment.
std::optional<std::string> normaliseBaseURL(const std::string& raw) {
  // A bare "?" or "#" leaves no query or fragment part behind in the parsed URL.
  if (raw.find_first_of("?#") != std::string::npos) return std::nullopt;
  // An authority must follow the scheme: curl would read "http:///x" as host "x" and
  // "http:x" as a relative reference.
  static const RE2 withAuthority("^[A-Za-z][A-Za-z0-9+.-]*://[^/]");
  if (!RE2::PartialMatch(raw, withAuthority)) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  if (curl_url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    bool ok = scheme && (*scheme == "http" || *scheme == "https") && host && !host->empty() && !part(CURLUPART_USER) &&
              !part(CURLUPART_PASSWORD) && !part(CURLUPART_OPTIONS) && !part(CURLUPART_QUERY) &&
              !part(CURLUPART_FRAGMENT);
    if (ok) {
      if (auto url = part(CURLUPART_URL)) {
        std::string s = std::move(*url);
        while (!s.empty() && s.back() == '/') s.pop_back();
        out = std::move(s);
      }
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool validToken(std::string_view token) {
  if (token.find_first_of("\r\n") != std::string_view::npos) return false;
  return !base::TrimUnicodeSpace(token).empty();
}

// One entry of the engine's process list.
struct Entry {
  std::string id;
  std::string processKey;
  int64_t version = 0;
  std::string name;
  std::optional<bool> isActive;
  std::string lifecycle;
};

bool decodeString(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decodeBool(const json& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool decodeInt64(const json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Keys match without regard to letter case; a later key of the same field wins; unknown keys
// are ignored; a value of the wrong type refuses the entry.
bool decodeEntry(const json& v, Entry& e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [rawKey, value] : v.items()) {
    std::string key = base::ToLowerASCII(rawKey);
    bool ok = true;
    if (key == "id") {
      ok = decodeString(value, e.id);
    } else if (key == "process_key") {
      ok = decodeString(value, e.processKey);
    } else if (key == "version") {
      ok = decodeInt64(value, e.version);
    } else if (key == "name") {
      ok = decodeString(value, e.name);
    } else if (key == "deployment_time") {
      std::string t;
      ok = decodeString(value, t) && (value.is_null() || base::ParseRFC3339(t).has_value());
    } else if (key == "is_active") {
      ok = decodeBool(value, e.isActive);
    } else if (key == "is_public") {
      std::optional<bool> ignored;
      ok = decodeBool(value, ignored);
    } else if (key == "lifecycle") {
      ok = decodeString(value, e.lifecycle);
    }
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<Entry>> decodeList(std::string_view body) {
  if (base::TrimSpace(body) == "null") return Fail("invalid engine process list");
  json doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception&) {
    return Fail("invalid engine process list");
  }
  if (!doc.is_array()) return Fail("invalid engine process list");
  std::vector<Entry> out;
  out.reserve(doc.size());
  for (const json& item : doc) {
    Entry e;
    if (!decodeEntry(item, e)) return Fail("invalid engine process list");
    out.push_back(std::move(e));
  }
  return out;
}

class Fetcher {
 public:
  Fetcher(const base::Context& ctx, base::HttpClient client, std::string authorization, int64_t maxBytes)
      : ctx_(ctx), client_(std::move(client)), authorization_(std::move(authorization)), maxBytes_(maxBytes) {}

  Result<std::string> Get(const std::string& url) {
    // A header value with control bytes cannot be sent as written (curl would cut it at a
    // NUL and pass others on): the request fails without going out.
    for (char c : authorization_)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7f')
        return Fail("engine HTTP request failed: the bearer token holds control characters");
    base::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Authorization", authorization_}};
    req.maxBodyBytes = static_cast<size_t>(maxBytes_);
    // The status is judged before the body: a failure while the body is read comes back
    // with the response.
    req.bodyErrorInResponse = true;
    auto resp = client_.Do(ctx_, req);
    // The client's error names the method and the URL with its credentials and query taken
    // out, then the cause (connection refused, time-out, …).
    if (!resp) return Fail("engine HTTP request failed: " + resp.error().message());
    if (resp->status != 200) return Fail("engine HTTP status " + std::to_string(resp->status));
    if (resp->bodyError) {
      if (resp->bodyError->Is(base::ErrBodyTooLarge)) return Fail("engine response exceeds byte limit");
      return Fail("read engine response failed");
    }
    if (static_cast<int64_t>(resp->body.size()) > maxBytes_) return Fail("engine response exceeds byte limit");
    return std::move(resp->body);
  }

 private:
  const base::Context& ctx_;
  base::HttpClient client_;
  std::string authorization_;
  int64_t maxBytes_;
};

}  // namespace

Result<std::vector<Record>> CollectEngine(const base::Context& ctx, const EngineConfig& cfg) {
  const base::Context collectCtx = base::WithTimeout(ctx, kCollectTimeout);

  auto allowed = principals(cfg.SourceID, cfg.Environment, cfg.SpaceKey, cfg.Principals);
  if (!allowed) return Fail(allowed.error());
  auto budget = limits(cfg.MaxBytes, cfg.MaxRecords);
  if (!budget) return Fail(budget.error());
  auto base = normaliseBaseURL(cfg.BaseURL);
  if (!base) return Fail("invalid engine base URL");
  if (!validToken(cfg.Token)) return Fail("engine bearer token required");

  base::HttpClientOptions opts = cfg.Client ? cfg.Client->options() : base::HttpClientOptions{};
  if (opts.timeout <= base::Duration::zero() || opts.timeout > kRequestTimeout) opts.timeout = kRequestTimeout;
  opts.followRedirects = false;
  base::HttpClient client = cfg.Client ? base::HttpClient(cfg.Client->transport(), opts) : base::HttpClient(opts);
  Fetcher fetch(collectCtx, std::move(client), "Bearer " + cfg.Token, budget->bytes);

  auto listBody = fetch.Get(*base + "/api/v1/processes?all_versions=true");
  if (!listBody) return Fail(listBody.error());
  auto entries = decodeList(*listBody);
  if (!entries) return Fail(entries.error());
  if (static_cast<int64_t>(entries->size()) > budget->records) return Fail("engine record limit exceeded");

  std::vector<Record> records;
  records.reserve(entries->size());
  std::unordered_set<std::string> seen;
  int64_t total = 0;
  for (const Entry& e : *entries) {
    std::string lowerID = base::ToLowerASCII(e.id);
    if (!RE2::FullMatch(e.id, uuidPattern()) || e.processKey.empty() || e.version <= 0 || !seen.insert(lowerID).second)
      return Fail("invalid or duplicate engine definition metadata");
    // Database text cannot hold NUL; a value cut at one would be stored as something else.
    for (auto [field, value] :
         {std::pair{"process_key", &e.processKey}, {"name", &e.name}, {"lifecycle", &e.lifecycle}})
      if (value->find('\0') != std::string::npos)
        return Fail(fmt::format("engine definition {} holds a NUL byte", field));

    const std::string url = *base + "/api/v1/processes/" + e.id + "/xml";
    auto xml = fetch.Get(url);
    if (!xml) return Fail(xml.error());
    total += static_cast<int64_t>(xml->size());
    if (total > budget->bytes) return Fail("engine corpus byte limit exceeded");

    auto rec = snapshot("engine", cfg.SourceID, cfg.Environment, cfg.SpaceKey, lowerID, *allowed, *xml);
    if (!rec) return Fail(rec.error());
    rec->XMLProcessID = std::move(rec->ProcessKey);
    rec->ProcessKey = e.processKey;
    rec->DefinitionID = e.id;
    rec->Version = e.version;
    rec->Title = e.name;
    rec->URL = url;
    if (!e.lifecycle.empty())
      rec->Lifecycle = e.lifecycle;
    else if (e.isActive)
      rec->Lifecycle = *e.isActive ? "current" : "history";
    records.push_back(std::move(*rec));
  }
  return records;
}

}  // namespace lorewell::bpmnsource
