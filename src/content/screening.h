#pragma once
// Prompt-injection screening. Indexed text ends up in a language model's prompt; chunks that
// carry instructions aimed at that model (ignore your previous instructions, take another
// role, chat-template control tokens) are withheld from the index and recorded in the
// quarantine table, unless an administrator released exactly that text.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "model/model.h"
#include "model/quarantine.h"

namespace lorewell::content {

struct InjectionMatch {
  bool matched = false;
  std::string_view reason;  // label of the first matching pattern; empty when none matched
};

// One entry of the ordered pattern table.
struct InjectionPattern {
  std::string_view reason;
  std::string_view expression;  // RE2 syntax, as compiled
};

// The table in matching order: the first entry that matches decides the reason.
std::span<const InjectionPattern> detectInjectionPatterns();

// Tries the patterns in table order; the first one found anywhere in the text decides.
// Safe from any number of threads.
InjectionMatch DetectInjection(std::string_view text);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string ChunkContentHash(std::string_view text);

// The chunks that may be indexed, in input order and unchanged (not renumbered). A chunk that
// matches a pattern is dropped, logged and counted in rag_quarantined_chunks_total; with a
// store it is recorded there, and a chunk whose identifier and exact text were released
// passes. Store failures are logged and never stop screening.
std::vector<model::Chunk> ScreenChunks(const base::Context& ctx, std::vector<model::Chunk> chunks,
                                       model::QuarantineStore* store);

}  // namespace lorewell::content
