// Recall and cost of the hnsw index against the exact scan, on the server of
// LOREWELL_TEST_DATABASE_URL (e.g. from scripts/pg start), in one run over one data set:
//
//   rows     LOREWELL_BENCH_VECTOR_ROWS (default 100000) sentences of the synthetic wiki
//            (bench/corpus), embedded by the dev gateway (tools/devgateway, 768 dimensions)
//   queries  200 further sentences, top 10 by cosine distance
//
// It reports the exact scan's latency, CREATE INDEX time (m LOREWELL_BENCH_VECTOR_M, default
// 16, and ef_construction LOREWELL_BENCH_VECTOR_EF_CONSTRUCTION, default 64, as the schema's
// indexes; maintenance_work_mem 1GB), recall@10 and latency at hnsw.ef_search 40, 100 and 200, and the
// cost of single-row inserts (each its own transaction) with and without the index; the
// server's durability settings are printed with the figures. It exits 1 when a target is
// missed: recall@10 >= 0.95 at ef_search 40 and >= 0.99 at 200, and a top-10 query through
// the index at least 20 times faster than the exact scan.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "benchdb.h"
#include "support/testdb.h"
#include "vectors.h"

namespace {

constexpr int kDims = 768;
constexpr int kQueries = 200;
constexpr int kInserts = 1000;
constexpr int kTopK = 10;

using lorewell::bench::Clock;
using Db = lorewell::bench::BenchDb;
constexpr auto& ms = lorewell::bench::Millis;
constexpr auto& fail = lorewell::bench::Fail;
constexpr auto& envInt = lorewell::bench::EnvInt;

// The rows as (id, embedding) of `table`, ids from 1, in one binary COPY.
void copyRows(Db& db, const std::string& table, const std::vector<std::vector<float>>& rows) {
  std::string buf("PGCOPY\n\377\r\n\0", 11);
  lorewell::bench::PutBE32(buf, 0);
  lorewell::bench::PutBE32(buf, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    lorewell::bench::PutBE16(buf, 2);
    lorewell::bench::PutBE32(buf, 4);
    lorewell::bench::PutBE32(buf, static_cast<uint32_t>(i + 1));
    std::string v = lorewell::bench::VectorWire(rows[i]);
    lorewell::bench::PutBE32(buf, static_cast<uint32_t>(v.size()));
    buf += v;
  }
  lorewell::bench::PutBE16(buf, 0xFFFF);
  db.copy("COPY " + table + " (id, embedding) FROM STDIN (FORMAT binary)", buf);
}

// Share of the exact top k that the index found. Many sentences share their words and so
// their vector: a row counts when it is as near as the exact k-th one, whichever of the tied
// rows either side returned.
double recall(const std::vector<double>& got, const std::vector<double>& want) {
  if (want.empty()) return 1.0;
  const double kth = want.back() + 1e-9;
  size_t hit = 0;
  for (double d : got) hit += d <= kth;
  return double(std::min(hit, want.size())) / double(want.size());
}

}  // namespace

int main() {
  if (lorewell::testing::ServerURL().empty()) fail("no test server (LOREWELL_TEST_DATABASE_URL)");
  const int rows = envInt("LOREWELL_BENCH_VECTOR_ROWS", 100000);
  const int m = envInt("LOREWELL_BENCH_VECTOR_M", 16);
  const int efConstruction = envInt("LOREWELL_BENCH_VECTOR_EF_CONSTRUCTION", 64);
  const std::string query =
      "SELECT embedding <=> $1 FROM items ORDER BY embedding <=> $1 LIMIT " + std::to_string(kTopK);

  auto t0 = Clock::now();
  auto texts = lorewell::bench::WikiSentences(static_cast<size_t>(rows) + kQueries + kInserts);
  auto vecs = lorewell::bench::DevGatewayVectors(texts);
  std::vector<std::vector<float>> data(vecs.begin(), vecs.begin() + rows);
  std::vector<std::string> queries, inserts;
  for (int i = 0; i < kQueries; ++i) queries.push_back(lorewell::bench::VectorWire(vecs[rows + i]));
  for (int i = 0; i < kInserts; ++i) inserts.push_back(lorewell::bench::VectorWire(vecs[rows + kQueries + i]));
  std::unordered_set<std::string> distinct;
  for (const auto& v : data) distinct.insert(lorewell::bench::VectorWire(v));
  std::printf(
      "data: %d sentences of the synthetic wiki (%zu distinct vectors) and %d query sentences, dev gateway "
      "vectors (%d dims), prepared in %.1f s\n",
      rows, distinct.size(), kQueries, kDims, ms(Clock::now() - t0) / 1000);
  fflush(stdout);

  lorewell::testing::TestDatabase tdb("vbench");
  if (!tdb.ok()) fail(tdb.error());
  Db db(tdb.url());
  std::printf("server: fsync=%s synchronous_commit=%s full_page_writes=%s wal_level=%s shared_buffers=%s\n",
              db.value("SHOW fsync").c_str(), db.value("SHOW synchronous_commit").c_str(),
              db.value("SHOW full_page_writes").c_str(), db.value("SHOW wal_level").c_str(),
              db.value("SHOW shared_buffers").c_str());
  db.exec("CREATE EXTENSION vector");
  db.exec("CREATE TABLE items (id int PRIMARY KEY, embedding vector(768) NOT NULL)");
  copyRows(db, "items", data);
  db.exec("VACUUM ANALYZE items");

  // The exact answers, and their latency (the top-N sort over every row).
  db.exec("SET enable_indexscan = off");
  std::vector<std::vector<double>> exact;
  db.column(query, queries[0]);  // warm the cache
  auto te = Clock::now();
  for (const auto& q : queries) exact.push_back(db.column(query, q));
  double exactMs = ms(Clock::now() - te) / kQueries;
  db.exec("RESET enable_indexscan");

  db.exec("SET maintenance_work_mem = '1GB'");
  auto tb = Clock::now();
  db.exec("CREATE INDEX items_embedding_idx ON items USING hnsw (embedding vector_cosine_ops) WITH (m = " +
          std::to_string(m) + ", ef_construction = " + std::to_string(efConstruction) + ")");
  double buildS = ms(Clock::now() - tb) / 1000;
  db.exec("RESET maintenance_work_mem");
  db.exec("ANALYZE items");
  std::printf("exact scan: %.2f ms per top-%d query\n", exactMs, kTopK);
  std::printf("CREATE INDEX (m %d, ef_construction %d, maintenance_work_mem 1GB): %.1f s, %s\n", m, efConstruction,
              buildS, db.value("SELECT pg_size_pretty(pg_relation_size('items_embedding_idx'))").c_str());

  bool ok = true;
  double latency40 = 0;
  // The misses concentrate in a few queries (tight groups of sentences, and sentences with no
  // near neighbour at all); the last column shows how many queries fell short and the worst.
  std::printf("%-10s %-10s %-12s %-10s %s\n", "ef_search", "recall@10", "ms/query", "speed-up",
              "queries short (fewest found)");
  for (int ef : {40, 100, 200}) {
    db.exec("SET hnsw.ef_search = " + std::to_string(ef));
    db.column(query, queries[0]);
    double sum = 0;
    auto tq = Clock::now();
    std::vector<std::vector<double>> got;
    for (const auto& q : queries) got.push_back(db.column(query, q));
    double perQuery = ms(Clock::now() - tq) / kQueries;
    int shortQueries = 0;
    double fewest = 1.0;
    for (int i = 0; i < kQueries; ++i) {
      double ri = recall(got[i], exact[i]);
      sum += ri;
      shortQueries += ri < 1.0;
      fewest = std::min(fewest, ri);
    }
    double r = sum / kQueries;
    std::printf("%-10d %-10.4f %-12.3f %-10.1f %d (%.0f of %d)\n", ef, r, perQuery, exactMs / perQuery, shortQueries,
                fewest * kTopK, kTopK);
    if (ef == 40) {
      latency40 = perQuery;
      ok &= r >= 0.95;
    }
    if (ef == 200) ok &= r >= 0.99;
  }
  db.exec("RESET hnsw.ef_search");
  ok &= exactMs / latency40 >= 20;

  // Single-row inserts, each its own transaction: into the indexed table, then into a copy
  // without the index; the difference is the cost of one graph insert.
  auto insertMs = [&](const std::string& table, int firstId) {
    auto t = Clock::now();
    for (int i = 0; i < kInserts; ++i)
      db.column("INSERT INTO " + table + " (id, embedding) VALUES (" + std::to_string(firstId + i) + ", $1)",
                inserts[i]);
    return ms(Clock::now() - t) / kInserts;
  };
  db.exec("CREATE TABLE plain (id int PRIMARY KEY, embedding vector(768) NOT NULL)");
  double withIndex = insertMs("items", rows + 1);
  double without = insertMs("plain", 1);
  std::printf("single-row insert (own transaction): %.3f ms with the index, %.3f ms without, index share %.3f ms\n",
              withIndex, without, withIndex - without);
  std::printf(
      "targets (recall@10 >= 0.95 at ef_search 40 and >= 0.99 at 200; index >= 20x faster than the exact "
      "scan at ef_search 40): %s\n",
      ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
