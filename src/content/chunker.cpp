#include "content/chunker.h"

#include <utility>

#include "base/strings.h"
#include "base/unicode.h"

namespace lorewell::ingestion {

namespace {

constexpr std::string_view kParagraphSep = "\n\n";

std::string prefixOf(const ParsedSection& s) {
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

// Chunks of one page under construction: every field but the numbering.
class PageChunks {
 public:
  PageChunks(const ChunkerConfig& cfg, const model::RawPage& page) : cfg_(cfg), page_(page) {}

  void Section(const ParsedSection& s) {
    const std::string prefix = prefixOf(s);
    const int secTokens = EstimateTokens(s.Content);
    if (s.ContentType == kContentTable) {
      if (cfg_.MaxTokens < secTokens && s.TableRows.size() > 1)
        splitTable(s, prefix);
      else
        add(s, prefix + s.Content, kContentTable);
    } else if (s.ContentType == kContentCode || s.ContentType == kContentMermaid) {
      int budget = cfg_.MaxTokens - EstimateTokens(prefix) - codeSplitMargin;
      for (std::string& piece : splitCodeLines(s.Content, budget)) add(s, prefix + piece, s.ContentType);
    } else if (cfg_.MaxTokens < secTokens) {
      splitParagraphs(s, prefix);
    } else {
      add(s, prefix + s.Content, kContentText);
    }
  }

  std::vector<model::Chunk> Take() { return std::move(chunks_); }

 private:
  void add(const ParsedSection& s, std::string text, std::string_view type) {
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

  void splitTable(const ParsedSection& s, const std::string& prefix) {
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
    auto emit = [&] { add(s, joinViews(group, "\n", head), kContentTable); };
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

  void splitParagraphs(const ParsedSection& s, const std::string& prefix) {
    struct Para {
      std::string_view text;
      int tokens;
    };
    std::vector<Para> paras;
    std::string_view content = s.Content;
    for (size_t start = 0; start <= content.size();) {
      size_t end = content.find(kParagraphSep, start);
      if (end == std::string_view::npos) end = content.size();
      std::string_view piece = base::TrimUnicodeSpace(content.substr(start, end - start));
      if (!piece.empty()) paras.push_back({piece, EstimateTokens(piece)});
      start = end + kParagraphSep.size();
    }

    int availTokens = cfg_.MaxTokens - EstimateTokens(prefix);
    if (availTokens < 100) availTokens = 200;
    const int overlapBudget = cfg_.OverlapPercent * availTokens / 100;

    std::vector<Para> group;
    int currentTokens = 0;
    auto emit = [&] {
      std::string text = prefix;
      for (size_t i = 0; i < group.size(); ++i) {
        if (i) text += kParagraphSep;
        text += group[i].text;
      }
      add(s, std::move(text), kContentText);
    };
    for (const Para& p : paras) {
      if (currentTokens + p.tokens > availTokens && !group.empty()) {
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

base::Result<std::vector<model::Chunk>> Chunker::ChunkSections(const std::vector<ParsedSection>& sections,
                                                               const model::RawPage& page) const {
  PageChunks builder(cfg_, page);
  for (const ParsedSection& s : sections) builder.Section(s);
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

}  // namespace lorewell::ingestion
