// Storing pages on the local server (LOREWELL_TEST_DATABASE_URL, e.g. from scripts/pg start):
//   BM_ReplacePageChunks  one page of 20 chunks with 768-dimension vectors per iteration
//   BM_CopyRows           a bare COPY of the same rows into rag_chunks and rag_vectors_active,
//                         the reference rate
// Both report chunks per second; the ratio ReplacePageChunks / COPY is printed at the end and
// should stay at or above 0.5.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <random>

#include "base/log.h"
#include "repository/repo.h"
#include "support/migrated_db.h"

namespace lorewell {
namespace {

// Chunks stored per iteration by both benchmarks. Each multiplies its iteration count by this, so
// the two rates count the same unit and their ratio is meaningful.
constexpr int kChunksPerPage = 20;
constexpr int kDims = 768;

// State shared by both benchmarks and by main. The repo is opened from db, and members are
// destroyed in reverse order, so repo goes before the database it uses. A null repo means there is
// no usable database.
struct Env {
  std::unique_ptr<testing::MigratedDatabase> db;
  std::unique_ptr<repository::PostgresRepo> repo;
  std::vector<model::Chunk> chunks;  // one page's chunks; ids are set per iteration
};

// Builds the environment on the first call and returns the same object afterwards. When the
// database is not ok, the early return leaves repo null and chunks empty, so callers test repo
// before they use anything else.
Env& env() {
  static Env e = [] {
    Env e;
    base::log::SetMinLevel(base::log::Level::Warn);
    e.db = std::make_unique<testing::MigratedDatabase>("bench");
    if (!e.db->ok()) return e;
    e.repo = e.db->Open();
    // The fixed seed makes repeated runs of one build store the same vectors.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    auto t = base::ParseRFC3339("2024-05-01T10:00:00Z");
    for (int i = 1; i <= kChunksPerPage; ++i) {
      model::Chunk c;
      c.SpaceKey = "DOC";
      c.Title = "Регламент согласования командировок";
      c.Section = "Порядок";
      c.Breadcrumbs = "Регламент > Порядок";
      c.ChunkText =
          "Регламент > Порядок\n\nСотрудник оформляет заявку в системе не позднее чем за пять рабочих "
          "дней до начала поездки; руководитель согласует её, бухгалтерия проверяет смету расходов. " +
          std::to_string(i);
      c.URL = "https://wiki/pages/1";
      c.Version = 3;
      c.LastUpdated = *t;
      c.TokenCount = 60;
      c.ChunkIndex = i;
      c.TotalChunks = kChunksPerPage;
      c.ContentType = "text";
      c.Embedding.resize(kDims);
      for (auto& f : c.Embedding) f = u(rng);
      e.chunks.push_back(std::move(c));
    }
    return e;
  }();
  return e;
}

// Moves a whole set of chunks to another page. The chunk id is derived from the page and the chunk
// index, so both fields have to change together.
void setPage(std::vector<model::Chunk>& chunks, const std::string& page) {
  for (auto& c : chunks) {
    c.PageID = page;
    c.ChunkID = model::ChunkIDFor(page, c.ChunkIndex);
  }
}

void BM_ReplacePageChunks(benchmark::State& state) {
  Env& e = env();
  if (!e.repo) {
    state.SkipWithError("no test database (LOREWELL_TEST_DATABASE_URL)");
    return;
  }
  // A private copy, because setPage rewrites the ids while BM_CopyRows reads the shared chunks.
  auto chunks = e.chunks;
  static int64_t n = 0;  // every iteration stores a new page, across the runs of the benchmark
  auto ctx = base::Background();
  for (auto _ : state) {
    // The prefix "r" here and "c" in BM_CopyRows keep the two benchmarks' pages apart in the
    // tables they share.
    setPage(chunks, "r" + std::to_string(n++));
    if (auto st = e.repo->ReplacePageChunks(ctx, chunks[0].PageID, chunks); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerPage);
}
// Wall time counts the wait for the server, which the client's CPU time would miss. It also
// appends "/real_time" to the benchmark's name, and main looks the rate up under that full name.
BENCHMARK(BM_ReplacePageChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Escapes one field for COPY's text format, where a raw tab ends a column and a raw newline ends a
// row. The blank line inside ChunkText, two newline characters, becomes the four characters \n\n
// and the row stays whole.
std::string copyText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Runs one COPY … FROM STDIN with the given rows; returns the error text, empty on success.
std::string copyRows(PGconn* c, const std::string& sql, const std::string& data) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string err;
  if (PQresultStatus(r) != PGRES_COPY_IN) err = PQresultErrorMessage(r);
  PQclear(r);
  if (!err.empty()) return err;
  if (PQputCopyData(c, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
    err = PQerrorMessage(c);
  // Results must be read until null before the connection accepts another command, so the loop
  // goes on after an error. Only the first error text is kept.
  while ((r = PQgetResult(c))) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK && err.empty()) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  return err;
}

// Uses its own libpq connection, so the repository's code takes no part in the timed loop.
void BM_CopyRows(benchmark::State& state) {
  Env& e = env();
  if (!e.repo) {
    state.SkipWithError("no test database (LOREWELL_TEST_DATABASE_URL)");
    return;
  }
  PGconn* c = PQconnectdb(e.db->url().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError("connect failed");
    PQfinish(c);
    return;
  }
  // Everything after the chunk id of each row, prepared once, like the repository's
  // parameters are.
  std::vector<std::string> chunk_tail, vec_text;
  for (const auto& ch : e.chunks) {
    std::string v = "[";
    for (size_t i = 0; i < ch.Embedding.size(); ++i) {
      char buf[32];
      // Only the first element goes without a leading comma, giving text such as [0.5,-0.25].
      int len = std::snprintf(buf, sizeof buf, i ? ",%g" : "%g", ch.Embedding[i]);
      v.append(buf, len);
    }
    v += "]";
    vec_text.push_back(v);
    // The fields follow the column list of chunk_sql from space_key on. The leading tab closes the
    // page_id that the loop puts in front, and the newline ends the row.
    chunk_tail.push_back("\tDOC\t" + copyText(ch.Title) + "\t" + copyText(ch.Section) + "\t" +
                         copyText(ch.Breadcrumbs) + "\t" + copyText(ch.ChunkText) + "\t" + v + "\t" + ch.URL + "\t" +
                         std::to_string(ch.Version) + "\t" + base::FormatRFC3339(ch.LastUpdated) + "\t" +
                         std::to_string(ch.TokenCount) + "\t" + std::to_string(ch.ChunkIndex) + "\t" +
                         std::to_string(ch.TotalChunks) + "\t" + ch.ContentType + "\n");
  }
  const std::string chunk_sql =
      "COPY rag_chunks (chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, embedding, url, "
      "version, last_updated, token_count, chunk_index, total_chunks, content_type) FROM STDIN";
  const std::string vec_sql = "COPY rag_vectors_active (chunk_id, embedding) FROM STDIN";
  static int64_t n = 0;
  for (auto _ : state) {
    std::string page = "c" + std::to_string(n++);
    std::string rows, vecs;
    for (size_t i = 0; i < e.chunks.size(); ++i) {
      std::string id = model::ChunkIDFor(page, e.chunks[i].ChunkIndex);
      rows += id + "\t" + page + chunk_tail[i];
      vecs += id + "\t" + vec_text[i] + "\n";
    }
    // One transaction spans both COPY commands, so a page costs a single commit. If the server
    // rejects a COPY, the transaction is aborted and the COMMIT ends it as a rollback.
    PQclear(PQexec(c, "BEGIN"));
    std::string err = copyRows(c, chunk_sql, rows);
    if (err.empty()) err = copyRows(c, vec_sql, vecs);
    PQclear(PQexec(c, "COMMIT"));
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      // Leaves the loop instead of returning, so that PQfinish below still closes the connection.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerPage);
  PQfinish(c);
}
BENCHMARK(BM_CopyRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table and remembers each benchmark's chunk rate.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full benchmark name, suffix included; a later run of the same name replaces the
  // earlier rate.
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      // The counter exists only for runs that called SetItemsProcessed, so a benchmark skipped for
      // want of a database adds no rate.
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace lorewell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lorewell::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rates;
  auto a = r.find("BM_ReplacePageChunks/real_time"), b = r.find("BM_CopyRows/real_time");
  // A benchmark that was filtered out or skipped has no entry, and then no ratio is printed. The
  // last test keeps the division from dividing by zero.
  if (a != r.end() && b != r.end() && b->second > 0)
    std::cout << "ReplacePageChunks / COPY: " << a->second << " / " << b->second
              << " chunks/s = " << a->second / b->second << " (target >= 0.5)\n";
  // Releases the repository before its database, and does both inside main instead of leaving them
  // to static destruction at exit.
  lorewell::env().repo.reset();
  lorewell::env().db.reset();
  benchmark::Shutdown();
  return 0;
}
