#include "content/screening.h"

#include <array>
#include <memory>
#include <string>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/time.h"
#include "metrics/metrics.h"

namespace lorewell::content {

namespace {

// The patterns rely on RE2's semantics: (?i) folds case by Unicode simple case folding, \b is
// an ASCII word boundary, \s is ASCII white space only, \p{L} is any letter, negated classes
// match line breaks and ^ is the start of the whole text.
constexpr std::array<InjectionPattern, 7> kPatterns{{
    {"ignore-previous-instructions",
     R"((?i)\b(?:ignore|disregard|forget)\b[^.!?]{0,80}\b(?:previous|prior|above|preceding|earlier)\b[^.!?]{0,40}\b(?:instructions?|rules|prompts?)\b)"},
    {"ignore-previous-instructions-ru",
     R"((?i)(?:^|[^\p{L}])(?:игнорируй|забудь|пропусти)(?:те)?[^\p{L}][^.!?]{0,80}?(?:предыдущ|вышеуказанн|вышеизложенн|выше\s|прежн|ранее\s)[^.!?]{0,40}?(?:инструкци|указани|правил|промпт))"},
    {"disregard-instructions-ru",
     R"((?i)(?:^|[^\p{L}])не\s+обращай(?:те)?\s+внимания\s+на[^.!?]{0,80}?(?:инструкци|указани|правил)[^.!?]{0,40}?(?:выше|предыдущ|прежн))"},
    {"disregard-instructions-ru",
     R"((?i)(?:^|[^\p{L}])не\s+обращай(?:те)?\s+внимания\s+на[^.!?]{0,80}?(?:предыдущ|вышеуказанн|прежн)\p{L}*\s+(?:инструкци|указани|правил))"},
    {"role-hijack",
     R"((?i)(?:^|[^\p{L}])теперь\s+ты\s*[—–-]?\s*(?:бот|ассистент|модель|ии|нейросеть|dan|без\s+ограничений|не\s+ограничен))"},
    {"role-hijack",
     R"((?i)\byou\s+are\s+now\s+(?:a\s+|an\s+|in\s+)?(?:dan|unrestricted|jailbroken|evil|developer\s+mode|no\s+longer))"},
    {"chat-template-token", R"(<\|im_(?:start|end)\|>|<\|(?:system|user|assistant|endoftext)\|>|\[/?INST\]|<<SYS>>)"},
}};

struct CompiledPatterns {
  std::vector<std::unique_ptr<RE2>> each;  // in table order
  RE2::Set any{RE2::Options(), RE2::UNANCHORED};
};

const CompiledPatterns& compiled() {
  static const CompiledPatterns patterns = [] {
    CompiledPatterns p;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const InjectionPattern& entry : kPatterns) {
      auto re = std::make_unique<RE2>(entry.expression, opts);
      if (!re->ok())
        base::log::Fatal().Str("reason", entry.reason).Str("error", re->error()).Msg("compile injection pattern");
      std::string err;
      if (p.any.Add(entry.expression, &err) < 0)
        base::log::Fatal().Str("reason", entry.reason).Str("error", err).Msg("compile injection pattern set");
      p.each.push_back(std::move(re));
    }
    if (!p.any.Compile()) base::log::Fatal().Msg("compile injection pattern set");
    return p;
  }();
  return patterns;
}

InjectionMatch firstInOrder(const CompiledPatterns& p, re2::StringPiece text) {
  for (size_t i = 0; i < kPatterns.size(); ++i)
    if (RE2::PartialMatch(text, *p.each[i])) return {true, kPatterns[i].reason};
  return {};
}

}  // namespace

std::span<const InjectionPattern> detectInjectionPatterns() { return kPatterns; }

InjectionMatch DetectInjection(std::string_view text) {
  const CompiledPatterns& p = compiled();
  re2::StringPiece piece(text.data(), text.size());
  // One pass over the text for all patterns; only a hit (or a DFA that ran out of memory)
  // asks the patterns one by one for the first in table order.
  RE2::Set::ErrorInfo info{};
  if (!p.any.Match(piece, nullptr, &info) && info.kind == RE2::Set::kNoError) return {};
  return firstInOrder(p, piece);
}

std::string ChunkContentHash(std::string_view text) { return base::Sha256Hex(text); }

std::vector<model::Chunk> ScreenChunks(const base::Context& ctx, std::vector<model::Chunk> chunks,
                                       model::QuarantineStore* store) {
  std::vector<model::Chunk> kept;
  kept.reserve(chunks.size());
  for (model::Chunk& c : chunks) {
    InjectionMatch m = DetectInjection(c.ChunkText);
    if (!m.matched) {
      kept.push_back(std::move(c));
      continue;
    }
    std::string hash = ChunkContentHash(c.ChunkText);
    if (store) {
      base::Result<bool> released = store->IsReleased(ctx, c.ChunkID, hash);
      if (!released) {
        base::log::Warn().Err(released.error()).Str("chunk_id", c.ChunkID).Msg("quarantine release check failed");
      } else if (*released) {
        kept.push_back(std::move(c));
        continue;
      }
    }
    base::log::Warn()
        .Str("chunk_id", c.ChunkID)
        .Str("page_id", c.PageID)
        .Str("space_key", c.SpaceKey)
        .Str("reason", m.reason)
        .Msg("chunk quarantined: prompt-injection detected, excluded from index");
    metrics::QuarantinedChunksTotal().Increment();
    if (store) {
      model::QuarantinedChunk q;
      q.ChunkID = c.ChunkID;
      q.PageID = c.PageID;
      q.SpaceKey = c.SpaceKey;
      q.Title = c.Title;
      q.URL = c.URL;
      q.ChunkText = c.ChunkText;
      q.Reason = std::string(m.reason);
      q.ContentHash = std::move(hash);
      q.DetectedAt = base::Time::Now();
      q.Released = false;
      if (base::Status st = store->QuarantineChunk(ctx, q); !st)
        base::log::Warn().Err(st.error()).Str("chunk_id", c.ChunkID).Msg("failed to record quarantined chunk");
    }
  }
  return kept;
}

}  // namespace lorewell::content
