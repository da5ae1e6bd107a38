#pragma once
// One collected BPMN definition (Record) and the routines both collectors share: principal
// normalisation, collection budgets, the stable page identifier, XML validation and record
// construction. Everything here is pure computation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace lorewell::bpmnsource {

struct Record {
  std::string PageID;                   // "page_id": "bpmn-" + 64 lower-case hex digits
  std::string SourceID;                 // "source_id"
  std::string SpaceKey;                 // "space_key"
  std::string Kind;                     // "kind": "engine" or "git"
  std::string Environment;              // "environment"
  std::string DefinitionID;             // "definition_id", omitted when empty (engine records)
  std::string ProcessKey;               // "process_key": engine process key, or the XML process id (git)
  std::string XMLProcessID;             // "xml_process_id", omitted when empty (engine records)
  int64_t Version = 0;                  // "version", omitted when zero
  std::string GitCommit;                // "git_commit", omitted when empty
  std::string GitPath;                  // "git_path", omitted when empty
  std::string XMLHash;                  // "xml_hash": lower-case hex SHA-256 of XML
  std::string XML;                      // never written
  std::vector<std::string> Principals;  // "principals", sorted, no duplicates
  std::string Title;                    // "title"
  std::string URL;                      // "url"
  std::string Lifecycle;                // "lifecycle", omitted when empty
};

// The record's metadata form: a compact JSON object with the keys above in that order (XML
// left out). Text is escaped HTML-safe by base::AppendJSONString (<, >, & as \u003c, \u003e,
// \u0026; U+2028 and U+2029 escaped too), and every byte of invalid UTF-8 is written as \ufffd.
std::string ToJSON(const Record& r);

// The shape of an engine definition id.
const RE2& uuidPattern();

// ---- Shared by the collectors ----

// The reader principals, checked, sorted in byte order and without duplicates. Refuses
// blank source, environment or space, an empty list, and any entry that is empty, padded
// with white space, holds CR, LF or NUL, is "*", or is "public" / "anonymous" in any case.
base::Result<std::vector<std::string>> principals(std::string_view source, std::string_view environment,
                                                  std::string_view space, const std::vector<std::string>& allowed);

struct Budget {
  int64_t bytes = 0;
  int records = 0;
};
inline constexpr int64_t kDefaultMaxBytes = 16 << 20;
inline constexpr int kDefaultMaxRecords = 1000;
inline constexpr int64_t kCeilingMaxBytes = 128 << 20;
inline constexpr int kCeilingMaxRecords = 10000;

// The effective byte and record budgets: 0 takes the default, negatives and values above
// the safety ceilings are refused.
base::Result<Budget> limits(int64_t size, int count);

// "bpmn-" + hex SHA-256 of the JSON array [kind, source, environment, identity]. Stored
// documents are found again by this identifier: its derivation must never change.
std::string pageID(std::string_view kind, std::string_view source, std::string_view environment,
                   std::string_view identity);

// Validates the definition (bpmn::Parse; its error wrapped as "validate BPMN: …") and returns
// the id of its single process.
base::Result<std::string> validateXML(std::string_view data);

// A validated, hashed record with the fields common to both kinds; the collectors fill in
// the rest.
base::Result<Record> snapshot(std::string_view kind, std::string_view source, std::string_view environment,
                              std::string_view space, std::string_view identity,
                              const std::vector<std::string>& allowed, std::string_view data);

}  // namespace lorewell::bpmnsource
