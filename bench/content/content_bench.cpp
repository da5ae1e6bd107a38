// Throughput of the content pipeline on a 6 MB corpus of storage-format pages:
//   BM_GumboBareParse   gumbo's parse and release of the same bytes, the reference rate
//   BM_ParseXHTML       the storage-format parser
//   BM_ChunkPage        parse + chunk, the rate that should stay at least half the bare parse
//   BM_EstimateTokens   the token estimate over the chunk texts
//   BM_ScreenChunks     screening of all chunks (one RE2 set pass per chunk)
//   BM_PatternsOneByOne the seven patterns tried one after another, for comparison
//   BM_DeepNesting      one 1 MB page nested as deep as it goes (div, list); target < 1 s
//   BM_BPMNAttributes   a BPMN element with 200,000 attributes (2.3 MB); target < 1 s
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <re2/re2.h>

#include <memory>

#include "base/log.h"
#include "content/chunker.h"
#include "content/screening.h"
#include "corpus.h"
#include "documents/bpmn_sections.h"

namespace lorewell {
namespace {

// The input shared by the corpus benchmarks. The two byte totals are the denominators of the
// reported rates: bodyBytes for the benchmarks that read raw pages, chunkBytes for those that read
// chunk texts.
struct Data {
  std::vector<bench::CorpusPage> pages;
  size_t bodyBytes = 0;
  std::vector<model::Chunk> chunks;
  size_t chunkBytes = 0;
};

// The function-local static is built on the first call and reused afterwards. Benchmarks call this
// before their timing loop, because the first call generates and chunks the whole corpus and would
// otherwise be measured.
const Data& data() {
  static const Data d = [] {
    Data d;
    d.pages = bench::BuildCorpus(6 << 20);
    content::Chunker chunker = content::NewChunker(content::kDefaultChunkerConfig);
    for (size_t i = 0; i < d.pages.size(); ++i) {
      d.bodyBytes += d.pages[i].body.size();
      model::RawPage p;
      p.PageID = std::to_string(i + 1);
      p.Title = d.pages[i].title;
      p.BodyStorage = d.pages[i].body;
      auto chunks = chunker.ChunkPage(p);
      for (auto& c : *chunks) {
        // The size is added before the move on the next line, since a moved-from ChunkText no
        // longer has a dependable length.
        d.chunkBytes += c.ChunkText.size();
        d.chunks.push_back(std::move(c));
      }
    }
    return d;
  }();
  return d;
}

void BM_GumboBareParse(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    for (const auto& p : d.pages) {
      // The parse tree points into p.body instead of copying it, so the body must outlive the
      // output. The tree has to be released with the same options it was made with, because they
      // hold the deallocator.
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, p.body.data(), p.body.size());
      benchmark::DoNotOptimize(out->root);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  }
  // One iteration covers the whole corpus, so ten iterations over 6 MB count as 60 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bodyBytes));
  state.counters["pages"] = static_cast<double>(d.pages.size());
}
BENCHMARK(BM_GumboBareParse)->Unit(benchmark::kMillisecond);

void BM_ParseXHTML(benchmark::State& state) {
  const Data& d = data();
  // One parser serves all iterations, which keeps its construction out of the measurement.
  content::Parser parser;
  for (auto _ : state)
    for (const auto& p : d.pages) benchmark::DoNotOptimize(parser.ParseXHTML(p.title, p.body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bodyBytes));
}
BENCHMARK(BM_ParseXHTML)->Unit(benchmark::kMillisecond);

void BM_ChunkPage(benchmark::State& state) {
  const Data& d = data();
  content::Chunker chunker = content::NewChunker(content::kDefaultChunkerConfig);
  // The RawPage copies are made ahead of the loop so that only chunking is timed, not the copying
  // of titles and bodies.
  std::vector<model::RawPage> pages(d.pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].PageID = std::to_string(i + 1);
    pages[i].Title = d.pages[i].title;
    pages[i].BodyStorage = d.pages[i].body;
  }
  for (auto _ : state)
    for (const auto& p : pages) benchmark::DoNotOptimize(chunker.ChunkPage(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bodyBytes));
  // The count comes from data(), which chunked the same pages with the same configuration, so
  // nothing has to be counted inside the timed loop.
  state.counters["chunks"] = static_cast<double>(d.chunks.size());
}
BENCHMARK(BM_ChunkPage)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    // The estimates are summed and the sum is passed to DoNotOptimize; with an unused result the
    // compiler could drop the work.
    int64_t total = 0;
    for (const auto& c : d.chunks) total += content::EstimateTokens(c.ChunkText);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.chunkBytes));
}
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);

void BM_ScreenChunks(benchmark::State& state) {
  const Data& d = data();
  base::Context ctx = base::Background();
  for (auto _ : state) {
    // ScreenChunks is handed its vector as an rvalue, so each iteration needs a fresh copy. The
    // clock is stopped while that copy is made.
    state.PauseTiming();
    std::vector<model::Chunk> copy = d.chunks;
    state.ResumeTiming();
    benchmark::DoNotOptimize(content::ScreenChunks(ctx, std::move(copy), nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.chunkBytes));
}
BENCHMARK(BM_ScreenChunks)->Unit(benchmark::kMillisecond);

void BM_PatternsOneByOne(benchmark::State& state) {
  const Data& d = data();
  // The expressions are compiled once, before the loop, so the timing covers matching only.
  std::vector<std::unique_ptr<RE2>> res;
  for (const auto& p : content::detectInjectionPatterns())
    res.push_back(std::make_unique<RE2>(re2::StringPiece(p.expression.data(), p.expression.size())));
  for (auto _ : state) {
    int hits = 0;
    for (const auto& c : d.chunks)
      for (const auto& re : res)
        if (RE2::PartialMatch(c.ChunkText, *re)) {
          ++hits;
          // The first matching pattern settles a chunk, so it counts once. A chunk without a match
          // costs a pass of every pattern.
          break;
        }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.chunkBytes));
}
BENCHMARK(BM_PatternsOneByOne)->Unit(benchmark::kMillisecond);

// Hostile pages: the time of one must not grow faster than its size.
void BM_DeepNesting(benchmark::State& state) {
  // Argument 0 selects the div page and argument 1 the list page; both are registered below.
  const bool list = state.range(0) == 1;
  const std::string_view open = list ? "<ul><li>w " : "<div>w ";
  const std::string_view close = list ? "</li></ul>" : "</div>";
  std::string body;
  // The level count keeps both halves within 1 MB. A div level takes 7 + 6 = 13 bytes, giving
  // 80,659 levels; a list level takes 10 + 10 = 20 bytes, giving 52,428.
  const size_t levels = (1 << 20) / (open.size() + close.size());
  body.reserve(1 << 20);
  for (size_t i = 0; i < levels; ++i) body += open;
  // The closing tags follow only after the last opening tag, which puts each element inside the
  // one before it.
  for (size_t i = 0; i < levels; ++i) body += close;
  content::Parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(parser.ParseXHTML("Deep", body));
  state.SetLabel(list ? "nested lists" : "nested div");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DeepNesting)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BPMNAttributes(benchmark::State& state) {
  std::string xml =
      "<definitions xmlns=\"http://www.omg.org/spec/BPMN/20100524/MODEL\"><process id=\"P\"><task id=\"T\"";
  // The names a0 to a199999 are all different, as XML forbids repeating an attribute within an
  // element. The task's start tag is still open here and is closed by the text appended after the
  // loop.
  for (int i = 0; i < 200000; ++i) xml += " a" + std::to_string(i) + "=\"v\"";
  xml += "/></process></definitions>";
  for (auto _ : state) benchmark::DoNotOptimize(documents::parseBPMNSections("big.bpmn", xml));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_BPMNAttributes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lorewell

int main(int argc, char** argv) {
  // Raised before anything runs, so that lower-level log messages do not mix with the results or
  // add to the timings.
  lorewell::base::log::SetMinLevel(lorewell::base::log::Level::Error);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistyped option
  // and ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
