#include "content/chunker.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"

namespace lorewell::content {

namespace {

constexpr std::string_view kParagraphSep = "\n\n";

std::string prefixOf(const model::ParsedSection& s) {
  if (s.Breadcrumbs.empty()) return {};
  return s.Breadcrumbs + std::string(kParagraphSep);
}

std::string joinViews(const std::vector<std::string_view>& parts, std::string_view sep, std::string out = {}) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// ---- cutting a paragraph longer than the budget ----

// Where a piece of an oversized paragraph may end (and the next begin), best first: before a
// sentence, before a word after white space, before any word (a run without white space).
enum class Cut { Sentence, Space, Word };

struct Boundaries {
  // Byte offsets of the word starts of each level, ascending; the paragraph's end closes each.
  std::vector<size_t> at[3];
  std::vector<size_t> words;  // every word start, for the window a piece can reach
};

bool closesSentence(char32_t r) { return r == '.' || r == '!' || r == '?' || r == U'…'; }
bool closesQuote(char32_t r) {
  return r == ')' || r == ']' || r == '"' || r == '\'' || r == U'»' || r == U'”' || r == U'’';
}

Boundaries boundariesOf(std::string_view text) {
  Boundaries b;
  char32_t beforeQuote = 0;  // the last rune that is neither white space nor a closing quote
  bool inWord = false, afterSpace = false, lineBreak = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const char32_t r = base::DecodeRune(text, pos);
    const uint8_t flags = base::RuneFlags(r);
    const bool space = flags & base::kFlagSpace;
    const bool wordRune = (flags & (base::kFlagSpace | base::kFlagPunct)) == 0;
    if (!space && afterSpace && at > 0) {
      if (lineBreak || closesSentence(beforeQuote)) b.at[static_cast<int>(Cut::Sentence)].push_back(at);
      b.at[static_cast<int>(Cut::Space)].push_back(at);
    }
    if (wordRune && !inWord) {
      b.words.push_back(at);
      if (at > 0) b.at[static_cast<int>(Cut::Word)].push_back(at);
    }
    inWord = wordRune;
    if (space) {
      afterSpace = true;
      lineBreak = lineBreak || r == '\n';
    } else {
      afterSpace = lineBreak = false;
      if (!closesQuote(r)) beforeQuote = r;
    }
  }
  for (auto& level : b.at) level.push_back(text.size());
  return b;
}

// Pieces of `text` of at most `budget` tokens each, cut at the best boundary that keeps a
// piece within the budget; each piece after the first opens with the longest run of the
// previous piece's trailing sentences (or words, where it was cut between words) that fits
// `overlapBudget`, as prose chunks carry paragraphs over.
std::vector<std::string_view> cutParagraph(std::string_view text, int budget, int overlapBudget) {
  const Boundaries b = boundariesOf(text);
  auto tokens = [&](size_t from, size_t to) {
    return EstimateTokens(base::TrimUnicodeSpace(text.substr(from, to - from)));
  };
  std::vector<std::string_view> pieces;
  size_t start = 0, done = 0;  // the piece's start; how far earlier pieces reached
  while (done < text.size()) {
    // A piece holds at most `budget` words (a word estimates at least one token).
    auto first = std::lower_bound(b.words.begin(), b.words.end(), start);
    const size_t reach =
        static_cast<size_t>(b.words.end() - first) > static_cast<size_t>(budget) + 1 ? first[budget + 1] : text.size();
    size_t end = 0;
    int level = 0;
    for (; level < 3 && end == 0; ++level) {
      const auto& cuts = b.at[level];
      auto lo = std::upper_bound(cuts.begin(), cuts.end(), done);
      auto hi = std::upper_bound(lo, cuts.end(), reach);
      for (auto it = hi; it != lo;)
        if (--it; tokens(start, *it) <= budget) {
          end = *it;
          break;
        }
    }
    if (end == 0 && start != done) {
      // Not even one more word fits after the overlap: the piece starts without it.
      start = done;
      continue;
    }
    --level;
    if (end == 0) end = *std::upper_bound(b.at[level].begin(), b.at[level].end(), done);  // a budget below one word
    pieces.push_back(base::TrimUnicodeSpace(text.substr(start, end - start)));
    done = end;
    if (done >= text.size()) break;
    // The overlap: back from the end over the boundaries of the level the piece was cut at.
    const auto& cuts = b.at[level];
    size_t next = done;
    for (auto it = std::lower_bound(cuts.begin(), cuts.end(), done); it != cuts.begin();) {
      --it;
      if (*it <= start || tokens(*it, done) > overlapBudget) break;
      next = *it;
    }
    start = next;
  }
  return pieces;
}

// Chunks of one page under construction: every field but the numbering.
class PageChunks {
 public:
  PageChunks(const ChunkerConfig& cfg, const model::RawPage& page) : cfg_(cfg), page_(page) {}

  void Section(const model::ParsedSection& s) {
    const std::string prefix = prefixOf(s);
    const int secTokens = EstimateTokens(s.Content);
    if (s.ContentType == model::kContentTable) {
      if (cfg_.MaxTokens < secTokens && s.TableRows.size() > 1)
        splitTable(s, prefix);
      else
        add(s, prefix + s.Content, model::kContentTable);
    } else if (s.ContentType == model::kContentCode || s.ContentType == model::kContentMermaid) {
      int budget = cfg_.MaxTokens - EstimateTokens(prefix) - codeSplitMargin;
      for (std::string& piece : splitCodeLines(s.Content, budget)) add(s, prefix + piece, s.ContentType);
    } else if (cfg_.MaxTokens < secTokens) {
      splitParagraphs(s, prefix);
    } else {
      add(s, prefix + s.Content, model::kContentText);
    }
  }

  std::vector<model::Chunk> Take() { return std::move(chunks_); }

 private:
  void add(const model::ParsedSection& s, std::string text, std::string_view type) {
    model::Chunk& c = chunks_.emplace_back();
    c.PageID = page_.PageID;
    c.SpaceKey = page_.SpaceKey;
    c.Title = page_.Title;
    c.URL = page_.URL;
    c.Version = page_.Version;
    c.LastUpdated = page_.LastUpdated;
    c.Section = s.Heading;
    c.Breadcrumbs = s.Breadcrumbs;
    c.TokenCount = EstimateTokens(text);
    c.ChunkText = std::move(text);
    c.ContentType = std::string(type);
  }

  void splitTable(const model::ParsedSection& s, const std::string& prefix) {
    if (s.TableRows.empty()) return;
    std::string head = prefix;
    if (!s.TableHeader.empty()) {
      head += s.TableHeader;
      head += '\n';
    }
    int availTokens = cfg_.MaxTokens - EstimateTokens(head);
    if (availTokens < 50) availTokens = 100;

    std::vector<std::string_view> group;
    int currentTokens = 0;
    auto emit = [&] { add(s, joinViews(group, "\n", head), model::kContentTable); };
    for (const std::string& row : s.TableRows) {
      int rTokens = EstimateTokens(row);
      if (currentTokens + rTokens > availTokens && !group.empty()) {
        emit();
        group.clear();
        currentTokens = 0;
      }
      group.push_back(row);
      currentTokens += rTokens;
    }
    if (!group.empty()) emit();
  }

  void splitParagraphs(const model::ParsedSection& s, const std::string& prefix) {
    struct Para {
      std::string_view text;
      int tokens;
      bool continued = false;  // a later piece of a cut paragraph, opening with its own overlap
    };
    int availTokens = cfg_.MaxTokens - EstimateTokens(prefix);
    if (availTokens < 100) availTokens = 200;
    const int overlapBudget = cfg_.OverlapPercent * availTokens / 100;
    // A paragraph the budget cannot hold is cut into pieces that leave room for an overlap
    // before them (and a margin, as the estimate of a joined text may pass the sum of its parts).
    const int pieceBudget = std::max(availTokens - overlapBudget - codeSplitMargin, availTokens / 2);

    std::vector<Para> paras;
    std::string_view content = s.Content;
    for (size_t start = 0; start <= content.size();) {
      size_t end = content.find(kParagraphSep, start);
      if (end == std::string_view::npos) end = content.size();
      std::string_view piece = base::TrimUnicodeSpace(content.substr(start, end - start));
      start = end + kParagraphSep.size();
      if (piece.empty()) continue;
      const int tokens = EstimateTokens(piece);
      if (tokens <= availTokens) {
        paras.push_back({piece, tokens});
        continue;
      }
      bool first = true;
      for (std::string_view cut : cutParagraph(piece, pieceBudget, overlapBudget)) {
        paras.push_back({cut, EstimateTokens(cut), !first});
        first = false;
      }
    }

    std::vector<Para> group;
    int currentTokens = 0;
    auto emit = [&] {
      std::string text = prefix;
      for (size_t i = 0; i < group.size(); ++i) {
        if (i) text += kParagraphSep;
        text += group[i].text;
      }
      add(s, std::move(text), model::kContentText);
    };
    for (const Para& p : paras) {
      if (p.continued) {
        // Its overlap is the end of the piece before it, which closes the chunk.
        if (!group.empty()) emit();
        group.clear();
        currentTokens = 0;
      } else if (currentTokens + p.tokens > availTokens && !group.empty()) {
        emit();
        // The longest run of trailing paragraphs that fits the overlap budget opens the next chunk.
        size_t keepFrom = group.size();
        int overlapTokens = 0;
        while (keepFrom > 0 && overlapTokens + group[keepFrom - 1].tokens <= overlapBudget) {
          overlapTokens += group[keepFrom - 1].tokens;
          --keepFrom;
        }
        group.erase(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(keepFrom));
        currentTokens = overlapTokens;
      }
      group.push_back(p);
      currentTokens += p.tokens;
    }
    if (!group.empty()) emit();
  }

  const ChunkerConfig& cfg_;
  const model::RawPage& page_;
  std::vector<model::Chunk> chunks_;
};

}  // namespace

// ---- token estimate ----

int EstimateTokens(std::string_view text) {
  size_t totalRunes = 0, cyrillicCount = 0, words = 0;
  bool inWord = false;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t r = base::DecodeRune(text, pos);
    uint8_t flags = base::RuneFlags(r);
    ++totalRunes;
    if (flags & base::kFlagCyrillic) ++cyrillicCount;
    bool wordRune = (flags & (base::kFlagSpace | base::kFlagPunct)) == 0;
    if (wordRune && !inWord) ++words;
    inWord = wordRune;
  }
  if (words == 0) return 0;
  double ratio = static_cast<double>(cyrillicCount) / static_cast<double>(totalRunes + 1);
  double factor = ratio > 0.4 ? 1.35 : 1.2;
  return static_cast<int>(static_cast<double>(words) * factor);
}

// ---- internal steps ----

std::vector<std::string> splitCodeLines(std::string_view code, int budget) {
  if (budget < 16) budget = 16;
  if (EstimateTokens(code) <= budget) return {std::string(code)};

  std::vector<std::string> pieces;
  std::string piece;
  bool pieceEmpty = true;
  int curTokens = 0;
  size_t start = 0;
  while (true) {
    size_t end = code.find('\n', start);
    std::string_view line = code.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    int cost = EstimateTokens(line) + 1;
    if (budget < curTokens + cost && !pieceEmpty) {
      pieces.push_back(std::move(piece));
      piece.clear();
      pieceEmpty = true;
      curTokens = 0;
    }
    if (!pieceEmpty) piece += '\n';
    piece += line;
    pieceEmpty = false;
    curTokens += cost;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!pieceEmpty) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<model::Chunk> mergeTinyChunks(std::vector<model::Chunk> chunks, const ChunkerConfig& cfg) {
  if (chunks.size() < 2) return chunks;
  std::vector<model::Chunk> out;
  out.reserve(chunks.size());
  for (model::Chunk& c : chunks) {
    if (c.TokenCount < cfg.MinTokens && !out.empty()) {
      model::Chunk& last = out.back();
      if (last.ContentType == c.ContentType && last.TokenCount + c.TokenCount <= cfg.MaxTokens) {
        last.ChunkText += kParagraphSep;
        last.ChunkText += c.ChunkText;
        last.TokenCount = EstimateTokens(last.ChunkText);
        continue;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- chunker ----

Chunker NewChunker(ChunkerConfig cfg) { return Chunker(cfg); }

Chunker ChunkerFromSettings(const params::Values& settings, const Chunker* fallback) {
  static constexpr std::string_view kMax = "chunk_max_tokens", kMin = "chunk_min_tokens",
                                    kOverlap = "chunk_overlap_percent";
  bool any = settings.contains(kMax) || settings.contains(kMin) || settings.contains(kOverlap);
  if (!any && fallback) return *fallback;
  return NewChunker(ChunkerConfig{
      .MaxTokens = static_cast<int>(settings.Int(kMax)),
      .MinTokens = static_cast<int>(settings.Int(kMin)),
      .OverlapPercent = static_cast<int>(settings.Int(kOverlap)),
  });
}

base::Result<std::vector<model::Chunk>> Chunker::ChunkPage(const model::RawPage& page) const {
  return ChunkPage(base::Background(), page);
}

base::Result<std::vector<model::Chunk>> Chunker::ChunkPage(const base::Context& ctx, const model::RawPage& page) const {
  auto sections = parser_.ParseXHTML(ctx, page.Title, page.BodyStorage);
  if (!sections) return base::Wrapped("parse page " + page.PageID, sections.error());
  return ChunkSections(*sections, page);
}

base::Result<std::vector<model::Chunk>> Chunker::ChunkSections(const std::vector<model::ParsedSection>& sections,
                                                               const model::RawPage& page) const {
  PageChunks builder(cfg_, page);
  for (const model::ParsedSection& s : sections) builder.Section(s);
  std::vector<model::Chunk> chunks = mergeTinyChunks(builder.Take(), cfg_);
  const auto total = static_cast<int64_t>(chunks.size());
  for (int64_t i = 0; i < total; ++i) {
    model::Chunk& c = chunks[static_cast<size_t>(i)];
    c.ChunkIndex = i + 1;
    c.TotalChunks = total;
    c.ChunkID = model::ChunkIDFor(page.PageID, i + 1);
  }
  return chunks;
}

}  // namespace lorewell::content
