// Nearest-neighbour queries on the local server (LOREWELL_TEST_DATABASE_URL, e.g. from
// scripts/pg start) over LOREWELL_BENCH_VECTOR_ROWS (default 100000) random 768-dimension rows:
//   BM_Top10Index    ORDER BY embedding <=> $1 LIMIT 10 answered by the hnsw index
//   BM_Top10SeqScan  the same query with index scans turned off (sequential scan and top-N sort)
// The ratio of the two times is printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "support/testdb.h"

namespace lorewell {
namespace {

constexpr int kDims = 768;
constexpr const char* kQuery = "SELECT id FROM items ORDER BY embedding <=> $1 LIMIT 10";

int rowCount() {
  const char* s = std::getenv("LOREWELL_BENCH_VECTOR_ROWS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 100000;
}

void putBE16(std::string& out, uint16_t v) {
  v = htons(v);
  out.append(reinterpret_cast<const char*>(&v), 2);
}

void putBE32(std::string& out, uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}

// A vector in its binary wire form.
std::string randomVector(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::string out;
  putBE16(out, kDims);
  putBE16(out, 0);
  for (int i = 0; i < kDims; ++i) {
    float f = u(rng);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putBE32(out, bits);
  }
  return out;
}

bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::cerr << sql << ": " << PQresultErrorMessage(r);
  PQclear(r);
  return ok;
}

// Loads the rows with a binary COPY, then builds the index.
bool load(PGconn* c, int rows) {
  if (!exec(c, "CREATE EXTENSION vector") ||
      !exec(c, "CREATE TABLE items (id int PRIMARY KEY, embedding vector(768) NOT NULL)"))
    return false;
  PGresult* r = PQexec(c, "COPY items (id, embedding) FROM STDIN (FORMAT binary)");
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!ok) return false;
  std::mt19937 rng(42);
  std::string buf("PGCOPY\n\377\r\n\0", 11);
  putBE32(buf, 0);
  putBE32(buf, 0);
  for (int i = 1; i <= rows && ok; ++i) {
    putBE16(buf, 2);
    putBE32(buf, 4);
    putBE32(buf, static_cast<uint32_t>(i));
    std::string v = randomVector(rng);
    putBE32(buf, static_cast<uint32_t>(v.size()));
    buf += v;
    if (buf.size() > (1 << 20) || i == rows) {
      if (i == rows) putBE16(buf, 0xFFFF);
      ok = PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) == 1;
      buf.clear();
    }
  }
  ok = PQputCopyEnd(c, nullptr) == 1 && ok;
  r = PQgetResult(c);
  ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::cerr << "COPY: " << PQresultErrorMessage(r);
  PQclear(r);
  while ((r = PQgetResult(c))) PQclear(r);
  if (!ok) return false;
  auto t0 = std::chrono::steady_clock::now();
  if (!exec(c, "CREATE INDEX ON items USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64)"))
    return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::cerr << "loaded " << rows << " rows; index built in " << ms << " ms\n";
  return exec(c, "VACUUM ANALYZE items");
}

struct Env {
  std::unique_ptr<testing::TestDatabase> db;
  PGconn* conn = nullptr;
  std::string error;
};

Env& env() {
  static Env e = [] {
    Env e;
    if (testing::ServerURL().empty()) {
      e.error = "no test database (LOREWELL_TEST_DATABASE_URL)";
      return e;
    }
    e.db = std::make_unique<testing::TestDatabase>("vbench");
    if (!e.db->ok()) {
      e.error = e.db->error();
      return e;
    }
    e.conn = PQconnectdb(e.db->url().c_str());
    if (PQstatus(e.conn) != CONNECTION_OK || !load(e.conn, rowCount())) e.error = "loading the rows failed";
    return e;
  }();
  return e;
}

// Runs the query with a new random vector per iteration; checks the plan once.
void runQuery(benchmark::State& state, bool index) {
  Env& e = env();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  exec(e.conn, index ? "RESET enable_indexscan" : "SET enable_indexscan = off");
  std::mt19937 rng(index ? 1 : 2);
  {
    std::string q = randomVector(rng);
    const char* values[] = {q.data()};
    int lengths[] = {static_cast<int>(q.size())};
    int formats[] = {1};
    PGresult* r = PQexecParams(e.conn, (std::string("EXPLAIN ") + kQuery).c_str(), 1, nullptr, values, lengths,
                               formats, 0);
    std::string plan;
    for (int i = 0; i < PQntuples(r); ++i) plan += std::string(PQgetvalue(r, i, 0)) + "\n";
    PQclear(r);
    if ((plan.find("Index Scan using items_embedding_idx") != std::string::npos) != index) {
      state.SkipWithError(("unexpected plan:\n" + plan).c_str());
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string q = randomVector(rng);
    state.ResumeTiming();
    const char* values[] = {q.data()};
    int lengths[] = {static_cast<int>(q.size())};
    int formats[] = {1};
    PGresult* r = PQexecParams(e.conn, kQuery, 1, nullptr, values, lengths, formats, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 10;
    PQclear(r);
    if (!ok) {
      state.SkipWithError(PQerrorMessage(e.conn));
      return;
    }
  }
}

void BM_Top10Index(benchmark::State& state) { runQuery(state, true); }
void BM_Top10SeqScan(benchmark::State& state) { runQuery(state, false); }
BENCHMARK(BM_Top10Index)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Top10SeqScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Prints the usual table and remembers each benchmark's time per query.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace lorewell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lorewell::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  auto a = s.find("BM_Top10Index/min_time:3.000/real_time"), b = s.find("BM_Top10SeqScan/min_time:3.000/real_time");
  if (a != s.end() && b != s.end() && a->second > 0)
    std::cout << "top-10 cosine over " << lorewell::rowCount() << " rows: index " << a->second * 1e3 << " ms, seq scan "
              << b->second * 1e3 << " ms, seq scan / index = " << b->second / a->second << "\n";
  if (lorewell::env().conn) PQfinish(lorewell::env().conn);
  lorewell::env().db.reset();
  return 0;
}
