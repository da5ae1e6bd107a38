#pragma once
// The chunker: sections of one page or document become token-bounded chunks, each starting
// with its section's breadcrumb path and a blank line. Tables are cut between rows with the
// header repeated, code between lines, prose between paragraphs with an overlap (a paragraph
// longer than the budget between its sentences, else between words, each piece opening with
// the previous one's trailing sentences or words as the overlap); chunks that come out too
// small are merged into their predecessor; the final list is numbered "<page id>-%03d".

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "content/xhtml.h"
#include "model/model.h"
#include "params/params.h"

namespace lorewell::content {

struct ChunkerConfig {
  int MaxTokens = 512;      // upper bound of a chunk, in estimated tokens
  int MinTokens = 50;       // chunks estimated below this merge into their predecessor
  int OverlapPercent = 12;  // share of the paragraph budget repeated in the next prose chunk

  friend bool operator==(const ChunkerConfig&, const ChunkerConfig&) = default;
};

// {512, 50, 12}: what both programs use when no settings apply.
inline constexpr ChunkerConfig kDefaultChunkerConfig{512, 50, 12};

// Immutable after construction; one value may serve any number of concurrent calls.
class Chunker {
 public:
  explicit Chunker(ChunkerConfig cfg) : cfg_(cfg) {}

  const ChunkerConfig& Config() const { return cfg_; }

  // Parses the page's storage-format body and chunks the sections. A parser error comes back
  // as "parse page <id>: <cause>" with no chunks.
  base::Result<std::vector<model::Chunk>> ChunkPage(const model::RawPage& page) const;
  // The same, giving up with the context's error when it ends while the body is parsed.
  base::Result<std::vector<model::Chunk>> ChunkPage(const base::Context& ctx, const model::RawPage& page) const;

  // Chunks sections of the page; fills every Chunk field but Embedding. Never fails; no
  // sections give no chunks.
  base::Result<std::vector<model::Chunk>> ChunkSections(const std::vector<model::ParsedSection>& sections,
                                                        const model::RawPage& page) const;

 private:
  ChunkerConfig cfg_;
  Parser parser_;
};

Chunker NewChunker(ChunkerConfig cfg);

// The chunker the settings ask for. When none of "chunk_max_tokens", "chunk_min_tokens",
// "chunk_overlap_percent" is set and a fallback is given, the fallback; otherwise a chunker
// whose three fields are read through the catalogue (missing or rejected values take the
// catalogue defaults, not the fallback's).
Chunker ChunkerFromSettings(const params::Values& settings, const Chunker* fallback);

// The system's token estimate: words (runs of code points that are neither Unicode white
// space nor punctuation) × 1.35 when more than 40% of the code points are Cyrillic, else
// × 1.2, truncated. One pass, no allocation; invalid UTF-8 bytes count as U+FFFD.
int EstimateTokens(std::string_view text);

// ---- Internal steps, exposed for tests ----

// Budget reserved for the line joins of a code piece.
inline constexpr int codeSplitMargin = 4;

// Cuts code between lines into pieces of at most `budget` estimated tokens (each line costs
// its estimate + 1; budget floor 16). Code within the budget is one piece, unchanged.
std::vector<std::string> splitCodeLines(std::string_view code, int budget);

// Merges each chunk below MinTokens into the previous output chunk when that has the same
// ContentType and the two together stay within MaxTokens.
std::vector<model::Chunk> mergeTinyChunks(std::vector<model::Chunk> chunks, const ChunkerConfig& cfg);

}  // namespace lorewell::content
