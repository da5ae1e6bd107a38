// Scoped searches against the exact filtered answer, on the server of LOREWELL_TEST_DATABASE_URL
// (scripts/bench --search gives it a durable cluster of its own), in one run over one data set:
//
//   chunks   LOREWELL_BENCH_SEARCH_ROWS (default 100000) sentences of the synthetic wiki with
//            their dev-gateway vectors, five to a page, in the schema's tables (all migrations)
//   spaces   consecutive pages form the spaces S01, S1 and S10 with 0.1%, 1% and 10% of the
//            chunks, and BIG with the rest
//   access   every page is restricted: group:staff reads every page, user:r10, user:r1 and
//            user:r01 about 10%, 1% and 0.1% of them, spread over the wiki; every 4th page has
//            a second level that all of them meet
//   queries  LOREWELL_BENCH_SEARCH_QUERIES (default 100) further sentences, top_k 50; the query
//            text is the sentence's first four words, about as long as a question's keywords
//            (the keyword branch ranks every chunk that holds one of them)
//
// For each selectivity (0.1%, 1%, 10%, 100%), limited by space (p_space_keys, read as
// group:staff) and by principal (p_principals, every space): the recall@50 of the dense branch
// (rag_vector_nearest, as rag_hybrid_search calls it) against the exact filtered nearest 50,
// and the p50 and p95 latency of rag_hybrid_search. It exits 1 when a target is missed:
// recall >= 0.95 and p95 <= 100 ms at every selectivity.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "benchdb.h"
#include "support/migrated_db.h"
#include "vectors.h"

namespace {

constexpr int kTopK = 50;
constexpr int kChunksPerPage = 5;

using lorewell::bench::Clock;
using lorewell::bench::EnvInt;
using lorewell::bench::Fail;
using lorewell::bench::Millis;

// A well-mixed hash of the page number: which pages a reader may read, spread over the wiki.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

struct Corpus {
  int chunks = 0;
  std::vector<std::string> space;                     // per chunk
  std::vector<std::vector<std::string>> readers;      // per page: the principals that may read it
  static constexpr const char* kSpaces[] = {"S01", "S1", "S10", "BIG"};

  explicit Corpus(int n) : chunks(n) {
    const int pages = (n + kChunksPerPage - 1) / kChunksPerPage;
    const double shares[] = {0.001, 0.01, 0.1};
    int start = 0;
    std::vector<int> ends;
    for (double s : shares) {
      start += static_cast<int>(std::lround(s * n / kChunksPerPage)) * kChunksPerPage;
      ends.push_back(start);
    }
    for (int i = 0; i < n; ++i) {
      size_t k = 0;
      while (k < ends.size() && i >= ends[k]) ++k;
      space.push_back(kSpaces[k]);
    }
    for (int p = 0; p < pages; ++p) {
      uint64_t h = mix(static_cast<uint64_t>(p) + 1);
      std::vector<std::string> r = {"group:staff"};
      if (h % 10 == 0) r.push_back("user:r10");
      if (h % 100 == 0) r.push_back("user:r1");
      if (h % 1000 == 0) r.push_back("user:r01");
      readers.push_back(std::move(r));
    }
  }

  int page(int chunk) const { return chunk / kChunksPerPage; }
  bool reads(int chunk, const std::string& principal) const {
    const auto& r = readers[page(chunk)];
    return std::find(r.begin(), r.end(), principal) != r.end();
  }
};

// One scoped search: the SQL arguments and which chunks pass.
struct Scope {
  std::string by;  // "space" or "principal"
  std::string selectivity;
  std::string spaces;      // SQL text of p_space_keys
  std::string principals;  // SQL text of p_principals
  std::vector<bool> passes;
  int passing = 0;
};

std::vector<Scope> scopes(const Corpus& c) {
  std::vector<Scope> out;
  struct {
    const char* label;
    const char* space;
    const char* principal;
  } levels[] = {{"0.1%", "S01", "user:r01"}, {"1%", "S1", "user:r1"}, {"10%", "S10", "user:r10"},
                {"100%", nullptr, "group:staff"}};
  for (const auto& l : levels) {
    Scope s{"space", l.label, l.space ? std::string("'{") + l.space + "}'" : "'{S01,S1,S10,BIG}'",
            "'{group:staff}'", {}, 0};
    for (int i = 0; i < c.chunks; ++i) s.passes.push_back(!l.space || c.space[i] == l.space);
    out.push_back(std::move(s));
  }
  for (const auto& l : levels) {
    Scope s{"principal", l.label, "NULL", std::string("'{") + l.principal + "}'", {}, 0};
    for (int i = 0; i < c.chunks; ++i) s.passes.push_back(c.reads(i, l.principal));
    out.push_back(std::move(s));
  }
  for (auto& s : out) s.passing = static_cast<int>(std::count(s.passes.begin(), s.passes.end(), true));
  return out;
}

// A field of COPY's text format.
std::string copyText(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\t') out += "\\t";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else out += ch;
  }
  return out;
}

void load(lorewell::bench::BenchDb& db, const Corpus& c, const std::vector<std::string>& texts, const std::vector<std::vector<float>>& vecs) {
  std::string chunks;
  for (int i = 0; i < c.chunks; ++i) {
    int p = c.page(i);
    chunks += "b" + std::to_string(i) + "\tbp" + std::to_string(p) + "\t" + c.space[i] + "\tPage " +
              std::to_string(p) + "\t" + copyText(texts[i]) + "\thttps://wiki.example/p/" + std::to_string(p) +
              "\t2026-12-01 00:00:00+00\t" + std::to_string(texts[i].size() / 4 + 1) + "\t" +
              std::to_string(i % kChunksPerPage) + "\t" + std::to_string(kChunksPerPage) + "\n";
  }
  db.copy(
      "COPY rag_chunks (chunk_id, page_id, space_key, title, chunk_text, url, last_updated, token_count, "
      "chunk_index, total_chunks) FROM STDIN",
      chunks);

  std::string acl;
  for (size_t p = 0; p < c.readers.size(); ++p) {
    std::string list = "{";
    for (const auto& r : c.readers[p]) list += (list.size() > 1 ? "," : "") + r;
    list += "}";
    acl += "bp" + std::to_string(p) + "\t0\t" + list + "\n";
    if (p % 4 == 0) acl += "bp" + std::to_string(p) + "\t1\t{group:staff,user:r10,user:r1,user:r01}\n";
  }
  db.copy("COPY rag_page_acl (page_id, level, principals) FROM STDIN", acl);

  // The vectors without their index, then the index as the schema defines it, built at once.
  std::string indexdef = db.value("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_rag_vectors_active_embedding'");
  if (indexdef.empty()) Fail("the schema has no idx_rag_vectors_active_embedding");
  db.exec("DROP INDEX idx_rag_vectors_active_embedding");
  std::string bin("PGCOPY\n\377\r\n\0", 11);
  lorewell::bench::PutBE32(bin, 0);
  lorewell::bench::PutBE32(bin, 0);
  for (int i = 0; i < c.chunks; ++i) {
    std::string id = "b" + std::to_string(i);
    std::string v = lorewell::bench::VectorWire(vecs[i]);
    lorewell::bench::PutBE16(bin, 2);
    lorewell::bench::PutBE32(bin, static_cast<uint32_t>(id.size()));
    bin += id;
    lorewell::bench::PutBE32(bin, static_cast<uint32_t>(v.size()));
    bin += v;
  }
  lorewell::bench::PutBE16(bin, 0xFFFF);
  db.copy("COPY rag_vectors_active (chunk_id, embedding) FROM STDIN (FORMAT binary)", bin);
  db.exec("SET maintenance_work_mem = '1GB'");
  auto tb = Clock::now();
  db.exec(indexdef);
  std::printf("CREATE INDEX as the schema's (%s): %.1f s\n", indexdef.substr(indexdef.find("USING")).c_str(),
              Millis(Clock::now() - tb) / 1000);
  db.exec("RESET maintenance_work_mem");
  db.exec("VACUUM ANALYZE");
}

double cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return 1.0 - dot / std::sqrt(na * nb);
}

// Share of the exact k nearest that the dense branch's first k rows hold. Many sentences share
// their words and so their vector: a row counts when it is as near as the exact k-th one.
double recall(std::vector<double> got, std::vector<double> exact, size_t k) {
  std::sort(exact.begin(), exact.end());
  if (exact.size() > k) exact.resize(k);
  if (exact.empty()) return 1.0;
  if (got.size() > k) got.resize(k);
  const double kth = exact.back() + 1e-6;
  size_t hit = 0;
  for (double d : got) hit += d <= kth;
  return double(std::min(hit, exact.size())) / double(exact.size());
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  if (lorewell::testing::ServerURL().empty()) Fail("no test server (LOREWELL_TEST_DATABASE_URL)");
  const int rows = EnvInt("LOREWELL_BENCH_SEARCH_ROWS", 100000);
  const int nQueries = EnvInt("LOREWELL_BENCH_SEARCH_QUERIES", 100);

  auto t0 = Clock::now();
  auto texts = lorewell::bench::WikiSentences(static_cast<size_t>(rows + nQueries));
  auto vecs = lorewell::bench::DevGatewayVectors(texts);
  std::vector<std::string> questions;
  for (int q = 0; q < nQueries; ++q) {
    const std::string& t = texts[rows + q];
    size_t end = 0;
    for (int words = 0; words < 4 && end != std::string::npos; ++words) end = t.find(' ', end + (words > 0));
    questions.push_back(t.substr(0, end));
  }
  Corpus corpus(rows);
  auto all = scopes(corpus);
  std::printf("data: %d chunks (wiki sentences, dev gateway vectors) on %zu pages, %d queries, prepared in %.1f s\n",
              rows, corpus.readers.size(), nQueries, Millis(Clock::now() - t0) / 1000);
  fflush(stdout);

  lorewell::testing::MigratedDatabase tdb("sbench");
  if (!tdb.ok()) Fail(tdb.error());
  lorewell::bench::BenchDb db(tdb.url());
  std::printf("server: fsync=%s synchronous_commit=%s full_page_writes=%s shared_buffers=%s work_mem=%s\n",
              db.value("SHOW fsync").c_str(), db.value("SHOW synchronous_commit").c_str(),
              db.value("SHOW full_page_writes").c_str(), db.value("SHOW shared_buffers").c_str(),
              db.value("SHOW work_mem").c_str());
  std::printf("vector engine: %s; iterative scans: %s\n",
              db.value("SELECT comment FROM pg_available_extensions WHERE name = 'vector'").c_str(),
              db.value("SELECT vector_dims('[1]'::vector), COALESCE(current_setting('hnsw.iterative_scan', true), 'none')",
                       1).c_str());
  auto tl = Clock::now();
  load(db, corpus, texts, vecs);
  std::printf("loaded in %.1f s\n", Millis(Clock::now() - tl) / 1000);
  // The dense branch is its nearest rows, with no distance threshold in between.
  db.exec("UPDATE rag_settings SET value = '0' WHERE key = 'search_max_distance'");
  fflush(stdout);

  // The exact distances of every query to every chunk, computed here.
  std::vector<std::vector<double>> distances(nQueries, std::vector<double>(rows));
  for (int q = 0; q < nQueries; ++q)
    for (int i = 0; i < rows; ++i) distances[q][i] = cosineDistance(vecs[rows + q], vecs[i]);

  bool ok = true;
  std::printf("\n%-10s %-11s %-8s %-10s %-9s %-9s %s\n", "by", "selectivity", "chunks", "recall@50", "p50 ms",
              "p95 ms", "queries short (fewest found)");
  for (const auto& s : all) {
    const std::string dense = "SELECT dist FROM rag_vector_nearest($1, " + std::to_string(kTopK * 2) + ", " +
                              s.spaces + ", " + s.principals + ") ORDER BY dist";
    const std::string search = "SELECT count(*) FROM rag_hybrid_search($1, $2, " + std::to_string(kTopK) + ", 60, " +
                               s.spaces + ", " + s.principals + ")";
    double sum = 0, fewest = 1;
    int shortQueries = 0;
    for (int q = 0; q < nQueries; ++q) {
      std::vector<double> exact;
      for (int i = 0; i < rows; ++i)
        if (s.passes[i]) exact.push_back(distances[q][i]);
      double r = recall(db.column(dense, lorewell::bench::VectorWire(vecs[rows + q])), exact, kTopK);
      sum += r;
      shortQueries += r < 1.0;
      fewest = std::min(fewest, r);
    }
    std::vector<double> latency;
    db.column(search, lorewell::bench::VectorWire(vecs[rows]), &questions[0]);  // warm the cache
    for (int q = 0; q < nQueries; ++q) {
      auto wire = lorewell::bench::VectorWire(vecs[rows + q]);
      auto t = Clock::now();
      db.column(search, wire, &questions[q]);
      latency.push_back(Millis(Clock::now() - t));
    }
    double r = sum / nQueries, p50 = percentile(latency, 0.5), p95 = percentile(latency, 0.95);
    std::printf("%-10s %-11s %-8d %-10.4f %-9.2f %-9.2f %d (%.0f of %d)\n", s.by.c_str(), s.selectivity.c_str(),
                s.passing, r, p50, p95, shortQueries, fewest * kTopK, kTopK);
    fflush(stdout);
    ok &= r >= 0.95 && p95 <= 100;
  }
  std::printf("targets (recall@50 >= 0.95 and p95 <= 100 ms at every selectivity): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
