// A process engine's definition list through the engine collector; every definition the
// list names is answered with one small valid BPMN document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bpmnsource/engine.h"
#include "served_input.h"

namespace {

// Passes each input as the body of the definition list through one CollectEngine call over HTTP.
// Any other path gets kXML, so the only varying data is the list itself.
constexpr const char* kXML =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<definitions xmlns="http://www.omg.org/spec/BPMN/20100524/MODEL" id="d" targetNamespace="urn:x">)"
    R"(<process id="p" name="P" isExecutable="true"><startEvent id="s"/><endEvent id="e"/>)"
    R"(<sequenceFlow id="f" sourceRef="s" targetRef="e"/></process></definitions>)";

lorewell::fuzz::ServedInput& served() {
  static lorewell::fuzz::ServedInput s(
      [](const httplib::Request& req, httplib::Response& res, const std::string& input, int) {
        // The path excludes the query string in httplib, so a list request carrying parameters
        // still matches here.
        if (req.path == "/api/v1/processes")
          res.set_content(input, "application/json");
        else
          res.set_content(kXML, "application/xml");
      });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorewell;
  auto& s = served();
  // Must precede CollectEngine, whose list request is answered from the input stored here; the
  // server itself is static and outlives each call.
  s.Set(std::string(reinterpret_cast<const char*>(data), size));
  bpmnsource::EngineConfig cfg;
  cfg.SourceID = "fuzz";
  cfg.Environment = "test";
  cfg.SpaceKey = "BPMN";
  cfg.Principals = {"group:analysts"};
  cfg.BaseURL = s.URL();
  cfg.Token = "fuzz-token";
  (void)bpmnsource::CollectEngine(base::Background(), cfg);
  // A collection error is an ordinary outcome for malformed input, so the result is dropped.
  return 0;
}
