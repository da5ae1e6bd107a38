#pragma once
// Collection from a process engine's REST API: every deployed version of every process
// definition, one Record each, in the order the engine lists them. All or nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "bpmnsource/record.h"

namespace lorewell::bpmnsource {

struct EngineConfig {
  std::string SourceID;
  std::string Environment;
  std::string SpaceKey;
  std::vector<std::string> Principals;
  std::string BaseURL;  // engine base URL, without the API path
  std::string Token;    // bearer token of every request; never logged or shown
  // Settings template for the requests; may be absent. It is copied, never modified.
  std::shared_ptr<const base::HttpClient> Client;
  int64_t MaxBytes = 0;  // 0: the default budget
  int MaxRecords = 0;    // 0: the default budget
};

// The whole collection runs under a 30-second deadline; each request is capped at 15
// seconds and never follows redirects. No message carries the URL or the token.
base::Result<std::vector<Record>> CollectEngine(const base::Context& ctx, const EngineConfig& cfg);

}  // namespace lorewell::bpmnsource
