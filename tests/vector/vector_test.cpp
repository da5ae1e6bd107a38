// The `vector` extension through the real server: type input and output, type modifier and
// input errors, distances, casts, the binary wire form, and the hnsw index against an exact scan.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/migrated_db.h"
#include "support/private_pg.h"
#include "support/process.h"
#include "support/testdb.h"

namespace {

using lorewell::testing::TestDatabase;

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

ConnPtr Connect(const std::string& url) {
  ConnPtr c(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) return ConnPtr(nullptr, PQfinish);
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

struct Outcome {
  bool ok = false;
  std::string sqlstate;
  std::string message;
  ResultPtr result{nullptr, PQclear};
};

Outcome RunSQL(PGconn* c, const std::string& sql) {
  Outcome o;
  o.result.reset(PQexec(c, sql.c_str()));
  auto st = PQresultStatus(o.result.get());
  o.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!o.ok) {
    const char* s = PQresultErrorField(o.result.get(), PG_DIAG_SQLSTATE);
    const char* m = PQresultErrorField(o.result.get(), PG_DIAG_MESSAGE_PRIMARY);
    o.sqlstate = s ? s : "";
    o.message = m ? m : PQerrorMessage(c);
  }
  return o;
}

// Big-endian wire form: int16 dim, int16 zero, then the floats.
std::string EncodeVector(const std::vector<float>& v, uint16_t unused = 0, int extra_dim = 0) {
  std::string out(4 + 4 * v.size(), '\0');
  uint16_t dim = htons(static_cast<uint16_t>(v.size() + extra_dim));
  uint16_t u = htons(unused);
  std::memcpy(out.data(), &dim, 2);
  std::memcpy(out.data() + 2, &u, 2);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    bits = htonl(bits);
    std::memcpy(out.data() + 4 + 4 * i, &bits, 4);
  }
  return out;
}

std::string VectorText(const std::vector<float>& v) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.9g", v[i]);
    if (i) s += ',';
    s += buf;
  }
  return s + "]";
}

// Whether the server's `vector` extension is our own layer rather than another engine (the
// production pgvector): tests of our layer's own messages and limits run only on ours.
bool OurEngine(PGconn* c) {
  auto o = RunSQL(c, "SELECT comment FROM pg_available_extensions WHERE name = 'vector'");
  return o.ok && PQntuples(o.result.get()) == 1 &&
         std::string(PQgetvalue(o.result.get(), 0, 0)) ==
             "vector data type, distance operators and the hnsw access method";
}

#define REQUIRE_OUR_ENGINE()                                         \
  do {                                                               \
    if (!OurEngine(conn_.get()))                                     \
      GTEST_SKIP() << "checks our vector layer's own messages; the " \
                      "server runs another vector engine";           \
  } while (0)

class Vector : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<TestDatabase>("vec");
    ASSERT_TRUE(db_->ok()) << db_->error();
    conn_ = Connect(db_->url());
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(Exec("CREATE EXTENSION vector"));
  }

  ::testing::AssertionResult Exec(const std::string& sql) {
    auto o = RunSQL(conn_.get(), sql);
    if (o.ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sql << ": " << o.message;
  }

  // The single value of a one-row query, or "ERROR: <message>".
  std::string Q(const std::string& sql) {
    auto o = RunSQL(conn_.get(), sql);
    if (!o.ok) return "ERROR: " + o.message;
    if (PQntuples(o.result.get()) < 1 || PQnfields(o.result.get()) < 1) return "";
    if (PQgetisnull(o.result.get(), 0, 0)) return "NULL";
    return PQgetvalue(o.result.get(), 0, 0);
  }

  std::unique_ptr<TestDatabase> db_;
  ConnPtr conn_{nullptr, PQfinish};
};

TEST_F(Vector, TextFormReadsBlanksAndWritesShortestFloats) {
  REQUIRE_OUR_ENGINE();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[1,2.5,-3]", "[1,2.5,-3]"},
      {"  [ 1 ,\t2 ,\n3 ]  ", "[1,2,3]"},
      {"[0.1]", "[0.1]"},
      {"[0.30000001192092896]", "[0.3]"},
      {"[1000000]", "[1e+06]"},
      {"[-0]", "[-0]"},
      {"[3.4028235e38]", "[3.4028235e+38]"},
      {"[1e-45]", "[1e-45]"},
      {"[+7,.5,5.]", "[7,0.5,5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Q(std::string("SELECT '") + c.in + "'::vector"), c.out) << c.in;

  // Every element reads back as the same float and prints as the server prints real.
  EXPECT_EQ(Q("WITH v AS (SELECT (random() * 2e6 - 1e6)::real * (10 ^ (random() * 60 - 30))::real AS x "
              "FROM generate_series(1, 5000)) "
              "SELECT bool_and(('[' || x::text || ']')::vector::text = '[' || x::text || ']' "
              "AND (('[' || x::text || ']')::vector::real[])[1] = x) FROM v"),
            "t");
  EXPECT_EQ(Q("SELECT vector_dims(('[' || array_to_string(array_fill(1.5, ARRAY[16000]), ',') || ']')::vector)"),
            "16000");
}

TEST_F(Vector, BadInputGivesClearErrors) {
  REQUIRE_OUR_ENGINE();
  const std::string big = "('[' || array_to_string(array_fill(1, ARRAY[16001]), ',') || ']')";
  struct Case {
    std::string sql;
    const char* sqlstate;
    const char* message;
  } cases[] = {
      {"SELECT '[1,2]'::vector(3)", "22000", "expected 3 dimensions, not 2"},
      {"SELECT '[1,2,3,4]'::vector(3)", "22000", "expected 3 dimensions, not 4"},
      {"SELECT '[1,NaN]'::vector", "22000", "NaN not allowed in vector"},
      {"SELECT '[1,Infinity]'::vector", "22000", "infinite value not allowed in vector"},
      {"SELECT '[-inf]'::vector", "22000", "infinite value not allowed in vector"},
      {"SELECT '[]'::vector", "22000", "vector must have at least 1 dimension"},
      {"SELECT '[ ]'::vector", "22000", "vector must have at least 1 dimension"},
      {"SELECT '[1e39]'::vector", "22003", "\"1e39\" is out of range for type vector"},
      {"SELECT '[1e-60]'::vector", "22003", "\"1e-60\" is out of range for type vector"},
      {"SELECT '[1,,2]'::vector", "22P02", "invalid input syntax for type vector: \"[1,,2]\""},
      {"SELECT '[1,2'::vector", "22P02", "invalid input syntax for type vector: \"[1,2\""},
      {"SELECT '1,2]'::vector", "22P02", "invalid input syntax for type vector: \"1,2]\""},
      {"SELECT '[1 2]'::vector", "22P02", "invalid input syntax for type vector: \"[1 2]\""},
      {"SELECT '[1,2]x'::vector", "22P02", "invalid input syntax for type vector: \"[1,2]x\""},
      {"SELECT '[a]'::vector", "22P02", "invalid input syntax for type vector: \"[a]\""},
      {"SELECT '[1,]'::vector", "22P02", "invalid input syntax for type vector: \"[1,]\""},
      {"SELECT ''::vector", "22P02", "invalid input syntax for type vector: \"\""},
      {"SELECT " + big + "::vector", "54000", "vector cannot have more than 16000 dimensions"},
      {"SELECT NULL::vector(0)", "22023", "dimensions for type vector must be at least 1"},
      {"SELECT NULL::vector(16001)", "22023", "dimensions for type vector cannot exceed 16000"},
      {"SELECT NULL::vector(2, 3)", "22023", "invalid type modifier for type vector"},
      {"SELECT '[1,2]'::vector <-> '[1,2,3]'", "22000", "different vector dimensions 2 and 3"},
      {"SELECT cosine_distance('[1]', '[1,2]')", "22000", "different vector dimensions 1 and 2"},
      {"SELECT ARRAY[1,NULL]::vector", "22004", "array must not contain nulls"},
      {"SELECT ARRAY[[1,2],[3,4]]::vector", "22000", "array must be 1-D"},
      {"SELECT '{}'::real[]::vector", "22000", "vector must have at least 1 dimension"},
      {"SELECT ARRAY['NaN'::float8]::vector", "22000", "NaN not allowed in vector"},
      {"SELECT ARRAY[1e300::float8]::vector", "22003", "\"1e+300\" is out of range for type vector"},
      {"SELECT ARRAY[1,2]::vector(3)", "22000", "expected 3 dimensions, not 2"},
      {"SELECT ('[' || array_to_string(array_fill(1, ARRAY[16001]), ',') || ']')::text::vector", "54000",
       "vector cannot have more than 16000 dimensions"},
  };
  for (const auto& c : cases) {
    auto o = RunSQL(conn_.get(), c.sql);
    EXPECT_FALSE(o.ok) << c.sql;
    EXPECT_EQ(o.sqlstate, c.sqlstate) << c.sql << ": " << o.message;
    EXPECT_EQ(o.message, c.message) << c.sql;
  }
  // A column of vector(3) refuses other dimensions on insert and update.
  ASSERT_TRUE(Exec("CREATE TABLE t (id int, e vector(3))"));
  EXPECT_EQ(Q("INSERT INTO t VALUES (1, '[1,2]')"), "ERROR: expected 3 dimensions, not 2");
  EXPECT_EQ(Q("INSERT INTO t VALUES (1, '[1,2]'::vector)"), "ERROR: expected 3 dimensions, not 2");
  EXPECT_EQ(Q("INSERT INTO t VALUES (1, ARRAY[1,2,3,4]::real[])"), "ERROR: expected 3 dimensions, not 4");
  ASSERT_TRUE(Exec("INSERT INTO t VALUES (1, ARRAY[1,2,3]::real[])"));
  EXPECT_EQ(Q("UPDATE t SET e = '[1]'"), "ERROR: expected 3 dimensions, not 1");
  EXPECT_EQ(Q("SELECT e FROM t"), "[1,2,3]");
  // The server lives on.
  EXPECT_EQ(Q("SELECT 1"), "1");
}

TEST_F(Vector, DistancesAndFunctionsMatchHandComputedValues) {
  struct Case {
    const char* expr;
    double want;
  } cases[] = {
      {"'[1,2]'::vector <-> '[4,6]'", 5},
      {"l2_distance('[1,2]', '[4,6]')", 5},
      {"'[0,0,0]'::vector <-> '[0,0,0]'", 0},
      {"'[1,2]'::vector <#> '[3,4]'", -11},
      {"inner_product('[1,2]', '[3,4]')", 11},
      {"inner_product('[1,-2]', '[3,4]')", -5},
      {"'[1,0]'::vector <=> '[0,1]'", 1},
      {"'[1,1]'::vector <=> '[2,2]'", 0},
      {"'[1,0]'::vector <=> '[-1,0]'", 2},
      {"cosine_distance('[1,2,3]', '[4,5,6]')", 1 - 32 / std::sqrt(14.0 * 77.0)},
      {"vector_norm('[3,4]')", 5},
      {"vector_norm('[-2]')", 2},
      {"vector_dims('[1,2,3]')", 3},
  };
  for (const auto& c : cases) {
    std::string got = Q(std::string("SELECT (") + c.expr + ")::float8");
    ASSERT_EQ(got.rfind("ERROR", 0), std::string::npos) << c.expr << ": " << got;
    EXPECT_NEAR(std::stod(got), c.want, 1e-9) << c.expr;
  }
  // The angle to a zero vector is undefined.
  EXPECT_EQ(Q("SELECT '[0,0]'::vector <=> '[1,1]'"), "NaN");
  // Equality and ordering.
  EXPECT_EQ(Q("SELECT '[1,2]'::vector = '[1,2]'"), "t");
  EXPECT_EQ(Q("SELECT '[1,2]'::vector = '[1,2.5]'"), "f");
  EXPECT_EQ(Q("SELECT '[1,2]'::vector <> '[1,2,0]'"), "t");
  EXPECT_EQ(Q("SELECT '[1,2]'::vector < '[1,3]' AND '[1,2]'::vector < '[1,2,0]'"), "t");
  EXPECT_EQ(Q("SELECT count(DISTINCT e) FROM (VALUES ('[1,2]'::vector), ('[1,2]'), ('[2,1]')) v(e)"), "2");
}

TEST_F(Vector, CastsFromAndToArrays) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT ARRAY[1,2,3]::vector", "[1,2,3]"},
      {"SELECT ARRAY[1.5,-2]::real[]::vector", "[1.5,-2]"},
      {"SELECT ARRAY[0.1,2]::float8[]::vector(2)", "[0.1,2]"},
      {"SELECT ARRAY[0.25,2]::numeric[]::vector", "[0.25,2]"},
      {"SELECT '[1,2.5]'::vector::real[]", "{1,2.5}"},
      {"SELECT '[1,2.5]'::vector::text", "[1,2.5]"},
      {"SELECT '[1,2.5]'::text::vector(2)", "[1,2.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Q(c.sql), c.want) << c.sql;
}

TEST_F(Vector, BinaryWireFormRoundTrips) {
  REQUIRE_OUR_ENGINE();
  ASSERT_TRUE(Exec("CREATE TABLE t (id int, e vector(3))"));
  const std::vector<float> v = {1.5f, -0.1f, 3.4028235e38f};
  const std::string wire = EncodeVector(v);
  {
    const char* values[] = {wire.data()};
    int lengths[] = {static_cast<int>(wire.size())};
    int formats[] = {1};
    ResultPtr r(PQexecParams(conn_.get(), "INSERT INTO t VALUES (1, $1)", 1, nullptr, values, lengths, formats, 0),
                PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  }
  EXPECT_EQ(Q("SELECT e FROM t"), "[1.5,-0.1,3.4028235e+38]");
  {
    ResultPtr r(PQexecParams(conn_.get(), "SELECT e FROM t", 0, nullptr, nullptr, nullptr, nullptr, 1), PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    ASSERT_EQ(PQgetlength(r.get(), 0, 0), static_cast<int>(wire.size()));
    EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 0), wire.size()), wire);
  }

  // Malformed binary values are refused with a clear error.
  std::string truncated = wire.substr(0, wire.size() - 2);
  std::string nan = EncodeVector({1, std::nanf(""), 2});
  std::string inf = EncodeVector({1, INFINITY, 2});
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {EncodeVector({1, 2}), "expected 3 dimensions, not 2"},
      {EncodeVector({1, 2, 3}, 7), "invalid binary vector: the reserved field must be 0, not 7"},
      {truncated, "invalid binary vector: 3 dimensions need 12 bytes of elements, got 10"},
      {EncodeVector({1, 2, 3}, 0, -3), "vector must have at least 1 dimension"},
      {nan, "NaN not allowed in vector"},
      {inf, "infinite value not allowed in vector"},
      {std::string("\0", 1), "insufficient data left in message"},
  };
  for (const auto& c : cases) {
    const char* values[] = {c.bytes.data()};
    int lengths[] = {static_cast<int>(c.bytes.size())};
    int formats[] = {1};
    ResultPtr r(PQexecParams(conn_.get(), "INSERT INTO t VALUES (2, $1)", 1, nullptr, values, lengths, formats, 0),
                PQclear);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_FATAL_ERROR) << c.message;
    const char* m = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
    EXPECT_EQ(std::string(m ? m : ""), c.message);
  }
  EXPECT_EQ(Q("SELECT count(*) FROM t"), "1");
}

TEST_F(Vector, IndexStorageParametersAreValidated) {
  REQUIRE_OUR_ENGINE();
  ASSERT_TRUE(Exec("CREATE TABLE t (id int, e vector(3))"));
  struct Case {
    const char* with;
    const char* error;  // empty: accepted
  } cases[] = {
      {"m = 16, ef_construction = 64", ""},
      {"m = 2, ef_construction = 4", ""},
      {"m = 100, ef_construction = 1000", ""},
      {"m = 1", "value 1 out of bounds for option \"m\""},
      {"m = 101", "value 101 out of bounds for option \"m\""},
      {"ef_construction = 3", "value 3 out of bounds for option \"ef_construction\""},
      {"ef_construction = 1001", "value 1001 out of bounds for option \"ef_construction\""},
      {"m = 40", "ef_construction must be greater than or equal to 2 * m"},
      {"m = 16, ef_construction = 31", "ef_construction must be greater than or equal to 2 * m"},
      {"m = 'many'", "invalid value for integer option \"m\": many"},
      {"lists = 100", "unrecognized parameter \"lists\""},
  };
  for (const auto& c : cases) {
    auto o =
        RunSQL(conn_.get(), std::string("CREATE INDEX ON t USING hnsw (e vector_cosine_ops) WITH (") + c.with + ")");
    if (*c.error == '\0') {
      EXPECT_TRUE(o.ok) << c.with << ": " << o.message;
    } else {
      EXPECT_FALSE(o.ok) << c.with;
      EXPECT_EQ(o.message, c.error) << c.with;
    }
  }
  EXPECT_EQ(Q("CREATE INDEX t_idx ON t USING hnsw (e vector_l2_ops)"), "");
  EXPECT_EQ(Q("ALTER INDEX t_idx SET (m = 50)"), "ERROR: ef_construction must be greater than or equal to 2 * m");

  // Vectors too large for an index page are refused when building and inserting.
  ASSERT_TRUE(Exec("CREATE TABLE big (e vector)"));
  ASSERT_TRUE(Exec("CREATE INDEX ON big USING hnsw (e)"));
  EXPECT_EQ(Q("INSERT INTO big SELECT array_fill(1, ARRAY[2001])::real[]::vector"),
            "ERROR: vector of 2001 dimensions is too large for an hnsw index");
  ASSERT_TRUE(Exec("INSERT INTO big SELECT array_fill(1, ARRAY[2000])::real[]::vector"));
  ASSERT_TRUE(Exec("DROP TABLE big; CREATE TABLE big (e vector)"));
  ASSERT_TRUE(Exec("INSERT INTO big SELECT array_fill(1, ARRAY[2500])::real[]::vector"));
  EXPECT_EQ(Q("CREATE INDEX ON big USING hnsw (e)"), "ERROR: vector of 2500 dimensions is too large for an hnsw index");
  ASSERT_TRUE(Exec("CREATE TABLE wide (e vector(2001))"));
  EXPECT_EQ(Q("CREATE INDEX ON wide USING hnsw (e)"),
            "ERROR: column of 2001 dimensions is too large for an hnsw index");
  ASSERT_TRUE(Exec("CREATE TABLE wide2 (e vector(2000))"));
  EXPECT_EQ(Q("CREATE INDEX ON wide2 USING hnsw (e)"), "");
}

// ---- the index against an exact scan ----

struct Hit {
  int id;
  std::optional<double> dist;  // empty: NULL
};

class VectorIndex : public Vector {
 protected:
  static constexpr int kDim = 16;
  static constexpr int kRows = 3000;

  void SetUp() override {
    Vector::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Exec("SELECT setseed(0.42)"));
    ASSERT_TRUE(Exec("CREATE TABLE items (id int PRIMARY KEY, e vector(16))"));
    ASSERT_TRUE(
        Exec("INSERT INTO items SELECT i, (SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 16) WHERE i > "
             "0)::vector "
             "FROM generate_series(1, " +
             std::to_string(kRows) + ") i"));
    // Rows without a vector, and zero vectors whose cosine distance is NaN: neither is indexed.
    ASSERT_TRUE(Exec("INSERT INTO items SELECT i, NULL FROM generate_series(100001, 100005) i"));
    ASSERT_TRUE(
        Exec("INSERT INTO items SELECT i, array_fill(0, ARRAY[16])::real[] FROM generate_series(100006, 100008) i"));
  }

  void CreateIndexes() {
    for (auto [op, opclass] : kOps)
      ASSERT_TRUE(Exec(std::string("CREATE INDEX ON items USING hnsw (e ") + opclass + ")"));
    ASSERT_TRUE(Exec("ANALYZE items"));
  }

  static constexpr std::pair<const char*, const char*> kOps[] = {
      {"<=>", "vector_cosine_ops"}, {"<->", "vector_l2_ops"}, {"<#>", "vector_ip_ops"}};

  std::string RandomVector(std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(kDim);
    for (auto& x : v) x = d(rng);
    return VectorText(v);
  }

  std::vector<Hit> Fetch(PGconn* c, const std::string& sql) {
    auto o = RunSQL(c, sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.message;
    std::vector<Hit> out;
    if (!o.ok) return out;
    for (int i = 0; i < PQntuples(o.result.get()); ++i) {
      Hit h{std::stoi(PQgetvalue(o.result.get(), i, 0)), std::nullopt};
      if (!PQgetisnull(o.result.get(), i, 1)) h.dist = std::stod(PQgetvalue(o.result.get(), i, 1));
      out.push_back(h);
    }
    return out;
  }

  static std::string Query(const char* op, const std::string& q, int limit, const char* table = "items") {
    std::string sql =
        std::string("SELECT id, e ") + op + " '" + q + "' FROM " + table + " ORDER BY e " + op + " '" + q + "'";
    if (limit > 0) sql += " LIMIT " + std::to_string(limit);
    return sql;
  }

  std::string PlanOf(PGconn* c, const std::string& sql) {
    auto o = RunSQL(c, "EXPLAIN " + sql);
    std::string plan;
    for (int i = 0; o.ok && i < PQntuples(o.result.get()); ++i)
      plan += std::string(PQgetvalue(o.result.get(), i, 0)) + "\n";
    return plan;
  }

  // The query through the index and by an exact scan, in one snapshot.
  std::pair<std::vector<Hit>, std::vector<Hit>> IndexAndExact(PGconn* c, const std::string& sql) {
    EXPECT_TRUE(RunSQL(c, "BEGIN ISOLATION LEVEL REPEATABLE READ").ok);
    std::string plan = PlanOf(c, sql);
    EXPECT_NE(plan.find("Index Scan using"), std::string::npos) << plan;
    auto by_index = Fetch(c, sql);
    EXPECT_TRUE(RunSQL(c, "SET LOCAL enable_indexscan = off").ok);
    auto exact = Fetch(c, sql);
    EXPECT_TRUE(RunSQL(c, "COMMIT").ok);
    return {by_index, exact};
  }

  // Share of the exact top k that the index finds, and the index's rows come nearest first
  // at the distances the operator gives.
  double Recall(PGconn* c, const char* op, const std::string& q, int k) {
    auto [got, want] = IndexAndExact(c, Query(op, q, k));
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(*got[i - 1].dist, *got[i].dist) << op << " position " << i;
    std::vector<int> a, b;
    for (const auto& h : got) a.push_back(h.id);
    for (const auto& h : want) b.push_back(h.id);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<int> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return want.empty() ? 1.0 : double(both.size()) / double(want.size());
  }

  // Mean recall@10 of each operator over random queries.
  void ExpectRecall(PGconn* c, std::mt19937& rng, double at_least, const std::string& label) {
    for (auto [op, opclass] : kOps) {
      double sum = 0;
      const int queries = 10;
      for (int i = 0; i < queries; ++i) sum += Recall(c, op, RandomVector(rng), 10);
      EXPECT_GE(sum / queries, at_least) << label << " " << op;
    }
  }
};

TEST_F(VectorIndex, PlannerChoosesTheIndexForNearestNeighbourQueries) {
  CreateIndexes();
  const std::string q = VectorText(std::vector<float>(kDim, 0.5f));
  for (auto [op, opclass] : kOps) {
    std::string plan =
        PlanOf(conn_.get(), std::string("SELECT id FROM items ORDER BY e ") + op + " '" + q + "' LIMIT 10");
    EXPECT_NE(plan.find("Index Scan using items_e"), std::string::npos) << op << "\n" << plan;
    EXPECT_NE(plan.find(std::string("Order By: (e ") + op), std::string::npos) << plan;
  }
  // A generic plan with the query vector as a parameter, as in the stored search functions.
  ASSERT_TRUE(Exec("SET plan_cache_mode = force_generic_plan"));
  ASSERT_TRUE(Exec("PREPARE nearest(vector) AS SELECT id FROM items ORDER BY e <=> $1 LIMIT 200"));
  std::string plan = PlanOf(conn_.get(), "EXECUTE nearest('" + q + "')");
  EXPECT_NE(plan.find("Index Scan using items_e"), std::string::npos) << plan;
}

// However the graph came to be, it finds nearly all of the exact nearest rows.
TEST_F(VectorIndex, RecallAgainstTheExactScan) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // after the rows are loaded
  } cases[] = {
      {"built in memory", {}},
      {"built past maintenance_work_mem", {"SET maintenance_work_mem = '1MB'"}},
      {"filled by inserts",
       {"CREATE TEMP TABLE rows AS SELECT * FROM items", "TRUNCATE items", "CREATE INDEXES",
        "INSERT INTO items SELECT * FROM rows"}},
      {"after deletes, updates and VACUUM",
       {"CREATE INDEXES", "DELETE FROM items WHERE id % 3 = 0",
        "UPDATE items SET e = (SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 16) WHERE id > 0)::vector "
        "WHERE id % 3 = 1",
        "VACUUM items"}},
      {"after REINDEX", {"CREATE INDEXES", "DELETE FROM items WHERE id % 2 = 0", "REINDEX TABLE items"}},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Exec("DROP TABLE IF EXISTS rows; DROP INDEX IF EXISTS items_e_idx, items_e_idx1, items_e_idx2"));
    ASSERT_TRUE(Exec("TRUNCATE items; SELECT setseed(0.42)"));
    ASSERT_TRUE(
        Exec("INSERT INTO items SELECT i, (SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 16) "
             "WHERE i > 0)::vector FROM generate_series(1, " +
             std::to_string(kRows) + ") i"));
    bool created = false;
    for (const auto& sql : c.sql) {
      if (sql == "CREATE INDEXES") {
        CreateIndexes();
        created = true;
      } else {
        ASSERT_TRUE(Exec(sql));
      }
    }
    if (!created) CreateIndexes();
    ASSERT_TRUE(Exec("RESET maintenance_work_mem; ANALYZE items"));
    ExpectRecall(conn_.get(), rng, 0.9, c.name);
  }
}

// Where the graph holds fewer elements than ef_search a scan reaches them all: the index gives
// exactly the rows of an exact scan, without the NULLs (and, under cosine, the zero vectors).
TEST_F(VectorIndex, SmallTablesAreExact) {
  ASSERT_TRUE(Exec("DELETE FROM items WHERE id BETWEEN 31 AND 100000"));
  CreateIndexes();
  ASSERT_TRUE(Exec("SET enable_seqscan = off"));
  std::mt19937 rng(3);
  for (auto [op, opclass] : kOps) {
    for (int i = 0; i < 3; ++i) {
      auto [got, want] = IndexAndExact(conn_.get(), Query(op, RandomVector(rng), 0));
      std::erase_if(want, [&](const Hit& h) { return !h.dist || (std::string(op) == "<=>" && h.id > 100005); });
      ASSERT_EQ(got.size(), want.size()) << op;
      // Rows at one distance (the zero vectors under l2) may come in either order.
      auto key = [](const std::vector<Hit>& hits) {
        std::vector<std::pair<double, int>> out;
        for (const auto& h : hits) out.emplace_back(*h.dist, h.id);
        return out;
      };
      auto a = key(got), b = key(want);
      for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].first, b[k].first) << op << " position " << k;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << op;
    }
  }
  // A query of the wrong dimension fails as it does without the index.
  EXPECT_EQ(Q("SELECT id FROM items ORDER BY e <=> '[1,2]' LIMIT 1"), "ERROR: different vector dimensions 16 and 2");
}

// A scan returns at most hnsw.ef_search rows, whatever the LIMIT.
TEST_F(VectorIndex, ScanReturnsAtMostEfSearchRows) {
  CreateIndexes();
  ASSERT_TRUE(Exec("SET enable_seqscan = off"));
  const std::string q = VectorText(std::vector<float>(kDim, 0.25f));
  auto count = [&](const char* op, int limit) {
    return Q(std::string("SELECT count(*) FROM (") + Query(op, q, limit) + ") s");
  };
  for (auto [op, opclass] : kOps) {
    EXPECT_EQ(count(op, 100), "40") << op;
    ASSERT_TRUE(Exec("SET hnsw.ef_search = 17"));
    EXPECT_EQ(count(op, 100), "17") << op;
    EXPECT_EQ(count(op, 5), "5") << op;
    ASSERT_TRUE(Exec("SET hnsw.ef_search = 1000"));
    EXPECT_EQ(count(op, 100), "100") << op;
    EXPECT_EQ(count(op, 0), "1000") << op;
    ASSERT_TRUE(Exec("RESET hnsw.ef_search"));
  }
  EXPECT_EQ(Q("SET hnsw.ef_search = 0"),
            "ERROR: 0 is outside the valid range for parameter \"hnsw.ef_search\" (1 .. 1000)");
  EXPECT_EQ(Q("SET hnsw.ef_search = 1001"),
            "ERROR: 1001 is outside the valid range for parameter \"hnsw.ef_search\" (1 .. 1000)");

  // New rows reuse the space VACUUM freed.
  ASSERT_TRUE(Exec("DELETE FROM items WHERE id % 3 = 0"));
  ASSERT_TRUE(Exec("VACUUM items"));
  std::string before = Q("SELECT pg_relation_size('items_e_idx')");
  ASSERT_TRUE(
      Exec("INSERT INTO items SELECT i, (SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 16) WHERE i > "
           "0)::vector "
           "FROM generate_series(10000, 10500) i"));
  EXPECT_EQ(Q("SELECT pg_relation_size('items_e_idx')"), before);
}

// With a filter the query keeps only some of the rows the scan returns. Without iterative scans
// the scan stops at ef_search rows and a selective filter leaves a fraction of the LIMIT; with
// them it goes on until the LIMIT is met, and finds nearly the exact filtered nearest rows at
// every selectivity, strict_order in order of distance.
TEST_F(VectorIndex, IterativeScansFindTheFilteredNearestRows) {
  CreateIndexes();
  ASSERT_TRUE(Exec("SET enable_seqscan = off"));
  auto filtered = [](const char* op, const std::string& q, int every) {
    return std::string("SELECT id, e ") + op + " '" + q + "' FROM items WHERE id % " + std::to_string(every) +
           " = 0 ORDER BY e " + op + " '" + q + "' LIMIT 10";
  };
  auto ids = [](const std::vector<Hit>& hits) {
    std::vector<int> out;
    for (const auto& h : hits) out.push_back(h.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::mt19937 rng(11);
  // Every 2nd row (50%) down to every 200th (0.5%, 15 rows in all).
  for (int every : {2, 10, 50, 200}) {
    for (const char* mode : {"off", "relaxed_order", "strict_order"}) {
      ASSERT_TRUE(Exec(std::string("SET hnsw.iterative_scan = ") + mode));
      size_t found = 0, wanted = 0, shortest = 10;
      for (int i = 0; i < 5; ++i) {
        auto [got, want] = IndexAndExact(conn_.get(), filtered("<=>", RandomVector(rng), every));
        std::vector<int> a = ids(got), b = ids(want), both;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
        found += both.size();
        wanted += want.size();
        shortest = std::min(shortest, got.size());
        if (std::string(mode) == "strict_order") {
          for (size_t k = 1; k < got.size(); ++k) EXPECT_LE(*got[k - 1].dist, *got[k].dist) << every;
        }
      }
      double recall = double(found) / double(wanted);
      SCOPED_TRACE(std::string(mode) + ", every " + std::to_string(every) + "th row");
      if (std::string(mode) == "off") {
        if (every >= 50) {
          EXPECT_LT(shortest, 10u) << "40 rows hold fewer than 10 of every " << every << "th";
        }
      } else {
        EXPECT_EQ(shortest, 10u);
        EXPECT_GE(recall, 0.9);
      }
    }
  }
}

// An iterative scan ends within its bounds: hnsw.max_scan_tuples nodes reached, or its memory
// past work_mem times hnsw.scan_mem_multiplier; then it returns what it passed over and stops.
TEST_F(VectorIndex, IterativeScansStopAtTheirBounds) {
  CreateIndexes();
  ASSERT_TRUE(Exec("SET enable_seqscan = off"));
  const std::string q = VectorText(std::vector<float>(kDim, 0.25f));
  auto rows = [&] { return std::stoi(Q("SELECT count(*) FROM (" + Query("<=>", q, 0) + ") s")); };
  EXPECT_EQ(rows(), 40) << "off: one batch of ef_search rows";
  ASSERT_TRUE(Exec("SET hnsw.iterative_scan = relaxed_order"));
  ASSERT_TRUE(Exec("SET hnsw.scan_mem_multiplier = 1000"));
  int all = rows();
  EXPECT_GE(all, kRows * 99 / 100) << "unbounded, the scan reaches (nearly) the whole graph";
  ASSERT_TRUE(Exec("SET hnsw.max_scan_tuples = 300"));
  int few = rows();
  EXPECT_GT(few, 40);
  EXPECT_LT(few, all / 2);
  ASSERT_TRUE(Exec("RESET hnsw.max_scan_tuples; RESET hnsw.scan_mem_multiplier; SET work_mem = '64kB'"));
  EXPECT_LT(rows(), all / 2) << "the memory bound";
  ASSERT_TRUE(Exec("RESET work_mem"));

  EXPECT_EQ(Q("SHOW hnsw.max_scan_tuples"), "20000");
  EXPECT_EQ(Q("SHOW hnsw.scan_mem_multiplier"), "1");
  EXPECT_EQ(Q("RESET hnsw.iterative_scan; SHOW hnsw.iterative_scan"), "off");
  EXPECT_EQ(Q("SET hnsw.iterative_scan = fast"),
            "ERROR: invalid value for parameter \"hnsw.iterative_scan\": \"fast\"");
  EXPECT_EQ(Q("SET hnsw.max_scan_tuples = 0"),
            "ERROR: 0 is outside the valid range for parameter \"hnsw.max_scan_tuples\" (1 .. 2147483647)");
  EXPECT_EQ(Q("SET hnsw.scan_mem_multiplier = 0.5"),
            "ERROR: 0.5 is outside the valid range for parameter \"hnsw.scan_mem_multiplier\" (1 .. 1000)");
}

// Concurrent inserts, updates, deletes and VACUUM leave a graph that still finds its rows:
// every row the index returns is a live one at its true distance, and each sampled row is
// found by its own vector.
TEST_F(VectorIndex, ConcurrentWritersAndVacuum) {
  CreateIndexes();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      auto c = Connect(db_->url());
      if (!c) {
        failures++;
        return;
      }
      std::mt19937 rng(100 + w);
      int n = 0;
      while (!stop) {
        std::string v = RandomVector(rng);
        int id = 20000 + w * 100000 + n++;
        std::string sql;
        switch (n % 3) {
          case 0:
            sql = "INSERT INTO items VALUES (" + std::to_string(id) + ", '" + v + "')";
            break;
          case 1:
            sql = "UPDATE items SET e = '" + v + "' WHERE id = " + std::to_string(1 + rng() % kRows);
            break;
          default:
            sql = "DELETE FROM items WHERE id = " + std::to_string(1 + rng() % kRows);
            break;
        }
        if (!RunSQL(c.get(), sql).ok) failures++;
      }
    });
  }
  writers.emplace_back([&] {
    auto c = Connect(db_->url());
    while (c && !stop) {
      if (!RunSQL(c.get(), "VACUUM items").ok) failures++;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::mt19937 rng(11);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  double sum = 0;
  int queries = 0;
  while (std::chrono::steady_clock::now() < until && !HasFatalFailure()) {
    for (auto [op, opclass] : kOps) {
      sum += Recall(conn_.get(), op, RandomVector(rng), 10);
      queries++;
    }
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(sum / queries, 0.85);

  ASSERT_TRUE(Exec("VACUUM items"));
  ExpectRecall(conn_.get(), rng, 0.9, "after the writers");
  auto found =
      Q("SELECT count(*) FROM (SELECT id, e FROM items WHERE e IS NOT NULL ORDER BY id LIMIT 200) s "
        "WHERE s.id IN (SELECT id FROM items ORDER BY e <-> s.e LIMIT 10)");
  EXPECT_GE(std::stoi(found), 190) << found;
}

// Writers that each need a page of their own (a 1,500-dimensional element fills most of one)
// extend the index at the same time; none may be handed a page another writer filled first.
TEST_F(Vector, ConcurrentInsertsThatExtendTheIndexAllSucceed) {
  ASSERT_TRUE(Exec("CREATE TABLE wide (id int, e vector(1500))"));
  ASSERT_TRUE(Exec("CREATE INDEX ON wide USING hnsw (e vector_cosine_ops)"));
  constexpr int kWriters = 8, kEach = 150;
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex mu;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = Connect(db_->url());
      for (int i = 0; c && i < kEach; ++i) {
        auto o = RunSQL(c.get(), "INSERT INTO wide SELECT " + std::to_string(w * kEach + i) +
                                     ", array_agg(random() - 0.5)::vector FROM generate_series(1, 1500)");
        if (!o.ok) {
          std::lock_guard<std::mutex> lock(mu);
          if (failures++ == 0) firstError = o.message;
        }
      }
      if (!c) failures++;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0) << firstError;
  EXPECT_EQ(Q("SELECT count(*) FROM wide"), std::to_string(kWriters * kEach));
}

// A small graph that took deletes, VACUUM and then new rows finds the exact ten nearest rows
// of most queries at the default hnsw.ef_search, as a graph built at once does: new elements
// must link into lists that VACUUM repaired and be linked back from them. Each data set: 500
// random 768-dimensional rows (random() in every dimension), every second one deleted, VACUUM,
// 250 new rows; 100 random queries. Levels are drawn at random, so the figure varies from
// build to build; two data sets together must reach 78 of 100 on average.
TEST_F(Vector, GraphAfterDeletesVacuumAndInsertsFindsTheExactTopTen) {
  REQUIRE_OUR_ENGINE();
  auto randomRows = [](const std::string& table, int from, int to) {
    return "INSERT INTO " + table + " SELECT i, (SELECT array_agg(random()) FROM generate_series(1, 768) WHERE i > 0)" +
           "::vector FROM generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") i";
  };
  // The ids of a top-10 query, sorted, as text.
  auto topTen = [&](const std::string& q) {
    return Q(
        "SELECT array_agg(id ORDER BY id) FROM (SELECT id FROM items ORDER BY e <=> (SELECT q FROM queries "
        "WHERE id = " +
        q + ") LIMIT 10) s");
  };
  int exact = 0;
  for (const char* seed : {"0.11", "0.57"}) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(Exec("DROP TABLE IF EXISTS items, queries"));
    ASSERT_TRUE(Exec(std::string("SELECT setseed(") + seed + ")"));
    ASSERT_TRUE(Exec("CREATE TABLE items (id int PRIMARY KEY, e vector(768))"));
    ASSERT_TRUE(Exec("CREATE TABLE queries (id int PRIMARY KEY, q vector(768))"));
    ASSERT_TRUE(Exec(randomRows("items", 1, 500)));
    ASSERT_TRUE(Exec("CREATE INDEX ON items USING hnsw (e vector_cosine_ops)"));
    ASSERT_TRUE(Exec("DELETE FROM items WHERE id % 2 = 0"));
    ASSERT_TRUE(Exec("VACUUM items"));
    ASSERT_TRUE(Exec(randomRows("items", 501, 750)));
    ASSERT_TRUE(Exec(randomRows("queries", 1, 100)));
    ASSERT_TRUE(Exec("ANALYZE items"));
    ASSERT_EQ(Q("SELECT count(*) FROM items"), "500");
    for (int i = 1; i <= 100; ++i) {
      const std::string q = std::to_string(i);
      ASSERT_TRUE(Exec("SET enable_seqscan = off; SET enable_indexscan = on"));
      std::string byIndex = topTen(q);
      ASSERT_TRUE(Exec("SET enable_seqscan = on; SET enable_indexscan = off"));
      std::string byScan = topTen(q);
      ASSERT_EQ(byScan.rfind("{", 0), 0u) << byScan;
      exact += byIndex == byScan;
    }
    ASSERT_TRUE(Exec("RESET enable_seqscan; RESET enable_indexscan"));
  }
  EXPECT_GE(exact, 2 * 78) << "queries with the exact top 10, of 200";
}

TEST_F(Vector, UnloggedTablesAndEmptyIndexes) {
  ASSERT_TRUE(Exec("CREATE UNLOGGED TABLE u (id int, e vector(2))"));
  ASSERT_TRUE(Exec("CREATE INDEX u_idx ON u USING hnsw (e vector_cosine_ops)"));
  EXPECT_EQ(Q("SELECT count(*) FROM (SELECT id FROM u ORDER BY e <=> '[1,0]' LIMIT 5) s"), "0");
  ASSERT_TRUE(Exec("INSERT INTO u VALUES (1, '[1,0]'), (2, '[0,1]'), (3, '[1,1]')"));
  ASSERT_TRUE(Exec("SET enable_seqscan = off"));
  EXPECT_EQ(Q("SELECT string_agg(id::text, ',') FROM (SELECT id FROM u ORDER BY e <=> '[1,0.1]' LIMIT 3) s"), "1,3,2");
  ASSERT_TRUE(Exec("TRUNCATE u"));
  EXPECT_EQ(Q("SELECT count(*) FROM (SELECT id FROM u ORDER BY e <=> '[1,0]' LIMIT 5) s"), "0");
  ASSERT_TRUE(Exec("INSERT INTO u VALUES (4, '[0,1]')"));
  EXPECT_EQ(Q("SELECT id FROM u ORDER BY e <=> '[0,1]' LIMIT 1"), "4");
}

// The stored search functions take their nearest rows from the vector slot through the index,
// with the query vector and the limit as parameters of the function body's plans, and get as
// many as they ask for. This holds on either engine.
// A database with the whole schema and a connection to it.
class VectorSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<lorewell::testing::MigratedDatabase>("vecschema");
    ASSERT_TRUE(db_->ok()) << db_->error();
    c_ = Connect(db_->url());
    ASSERT_TRUE(c_);
  }

  bool ok(const std::string& sql) {
    auto o = RunSQL(c_.get(), sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.message;
    return o.ok;
  }

  // The first column of every row.
  std::vector<std::string> column(const std::string& sql) {
    auto o = RunSQL(c_.get(), sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.message;
    std::vector<std::string> out;
    for (int i = 0; o.ok && i < PQntuples(o.result.get()); ++i) out.emplace_back(PQgetvalue(o.result.get(), i, 0));
    return out;
  }

  std::unique_ptr<lorewell::testing::MigratedDatabase> db_;
  ConnPtr c_{nullptr, PQfinish};
};

TEST_F(VectorSchema, SearchFunctionsGetTheNearestRowsTheyAskForThroughTheIndex) {
  ASSERT_TRUE(
      ok("INSERT INTO rag_vectors_active SELECT 'c' || i, "
         "(SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 768) WHERE i > 0)::vector "
         "FROM generate_series(1, 3000) i"));
  ASSERT_TRUE(
      ok("INSERT INTO rag_chunks (chunk_id, page_id, space_key, title, chunk_text, url, last_updated, "
         "token_count, chunk_index, total_chunks) "
         "SELECT 'c' || i, 'p' || i, 'S', 'title', 'text', 'https://wiki/p' || i, now(), 1, 0, 1 "
         "FROM generate_series(1, 3000) i"));
  // Random vectors lie about a cosine distance of 1 from each other: no threshold.
  ASSERT_TRUE(ok("UPDATE rag_settings SET value = '0' WHERE key = 'search_max_distance'"));
  ASSERT_TRUE(ok("ANALYZE rag_vectors_active"));
  auto value = [&](const std::string& sql) {
    auto o = RunSQL(c_.get(), sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.message;
    return o.ok && PQntuples(o.result.get()) == 1 ? std::string(PQgetvalue(o.result.get(), 0, 0)) : std::string();
  };
  const std::string q = "(SELECT embedding FROM rag_vectors_active WHERE chunk_id = 'c7')";

  // One graph per vector slot: the copy in rag_chunks has none.
  EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE tablename = 'rag_chunks' AND indexdef LIKE '%hnsw%'"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM rag_chunks WHERE embedding IS NULL"), "3000");

  // A plain index scan stops at hnsw.ef_search rows; the search functions raise it for their
  // own scan to the rows they ask for and leave the caller's value as it was.
  EXPECT_EQ(value("SELECT count(*) FROM (SELECT chunk_id FROM rag_vectors_active ORDER BY embedding <=> " + q +
                  " LIMIT 200) s"),
            "40");
  for (const char* setting : {"40", "7", "1000"}) {
    ASSERT_TRUE(ok(std::string("SET hnsw.ef_search = ") + setting));
    EXPECT_EQ(value("SELECT count(*) FROM rag_hybrid_search(" + q + ", 'ничего', 50)"), "50") << setting;
    EXPECT_EQ(value("SELECT count(*) FROM rag_hybrid_search(" + q + ", 'ничего', 300)"), "300") << setting;
    EXPECT_EQ(value("SELECT rag_hybrid_search_count(" + q + ", 'ничего', 120)"), "120") << setting;
    EXPECT_EQ(value("SHOW hnsw.ef_search"), setting);
  }
  ASSERT_TRUE(ok("RESET hnsw.ef_search"));
  // Inside a transaction too, and an error in the search rolls its change back with it.
  ASSERT_TRUE(ok("BEGIN; SET LOCAL hnsw.ef_search = 55"));
  EXPECT_EQ(value("SELECT count(*) FROM rag_hybrid_search(" + q + ", 'ничего', 50)"), "50");
  EXPECT_EQ(value("SHOW hnsw.ef_search"), "55");
  ASSERT_TRUE(ok("SAVEPOINT s"));
  EXPECT_FALSE(RunSQL(c_.get(), "SELECT count(*) FROM rag_hybrid_search('[1,2]', 'ничего', 50)").ok);
  ASSERT_TRUE(ok("ROLLBACK TO SAVEPOINT s"));
  EXPECT_EQ(value("SHOW hnsw.ef_search"), "55");
  ASSERT_TRUE(ok("COMMIT"));
  EXPECT_EQ(value("SHOW hnsw.ef_search"), "40");

  // auto_explain sends the plans of the functions' statements to the client as log messages.
  std::string log;
  PQsetNoticeReceiver(
      c_.get(), [](void* arg, const PGresult* r) { static_cast<std::string*>(arg)->append(PQresultErrorMessage(r)); },
      &log);
  ASSERT_TRUE(ok("LOAD 'auto_explain'"));
  ASSERT_TRUE(
      ok("SET auto_explain.log_min_duration = 0; SET auto_explain.log_nested_statements = on; "
         "SET client_min_messages = log"));
  // Enough calls for the function bodies' plans to become generic.
  for (int i = 0; i < 7; ++i) {
    log.clear();
    ASSERT_TRUE(ok("SELECT count(*) FROM rag_hybrid_search(" + q + ", 'регламент', 10)"));
    EXPECT_NE(log.find("Index Scan using idx_rag_vectors_active_embedding"), std::string::npos) << i << "\n" << log;
    log.clear();
    ASSERT_TRUE(ok("SELECT rag_hybrid_search_count(" + q + ", 'регламент', 10)"));
    EXPECT_NE(log.find("Index Scan using idx_rag_vectors_active_embedding"), std::string::npos) << i << "\n" << log;
  }
}

// A search limited to a small space, or by a caller who may read few pages, gets its top_k:
// the nearest rows that pass its filters, as an exact scan finds them. 4,000 chunks in 40 groups
// of near vectors; the space SMALL holds 2% of them, user:few may read 5% of the pages. Taking
// a fixed number of the nearest rows of the whole index and filtering them afterwards gave
// each a fraction of top_k. This holds on either engine.
TEST_F(VectorSchema, ScopedSearchesGetTheirNearestRows) {
  const int kChunks = 4000;
  ASSERT_TRUE(ok("SELECT setseed(0.17)"));
  ASSERT_TRUE(
      ok("CREATE TEMP TABLE centers AS SELECT g, (SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 768) "
         "WHERE g >= 0) AS c FROM generate_series(0, 39) g"));
  ASSERT_TRUE(
      ok("INSERT INTO rag_vectors_active SELECT 'c' || i, (SELECT array_agg(x + (random() * 2 - 1) * 0.8) "
         "FROM unnest((SELECT c FROM centers WHERE g = i % 40)) x WHERE i > 0)::vector FROM generate_series(1, " +
         std::to_string(kChunks) + ") i"));
  // Five chunks a page; every 50th chunk lies in SMALL; every 20th page is readable by user:few,
  // every page by user:all.
  ASSERT_TRUE(
      ok("INSERT INTO rag_chunks (chunk_id, page_id, space_key, title, chunk_text, url, last_updated, "
         "token_count, chunk_index, total_chunks) "
         "SELECT 'c' || i, 'p' || (i / 5), CASE WHEN i % 50 = 0 THEN 'SMALL' ELSE 'BIG' END, 'title', 'text', "
         "'https://wiki/p' || i, now(), 1, 0, 1 FROM generate_series(1, " +
         std::to_string(kChunks) + ") i"));
  ASSERT_TRUE(
      ok("INSERT INTO rag_page_acl (page_id, level, principals) SELECT 'p' || p, 0, "
         "CASE WHEN p % 20 = 0 THEN ARRAY['user:few', 'user:all'] ELSE ARRAY['user:all'] END "
         "FROM generate_series(0, " +
         std::to_string(kChunks / 5) + ") p"));
  // A soft-deleted chunk of SMALL whose vector row is still there never comes back.
  ASSERT_TRUE(ok("UPDATE rag_chunks SET is_deleted = TRUE WHERE chunk_id = 'c100'"));
  ASSERT_TRUE(ok("UPDATE rag_settings SET value = '0' WHERE key = 'search_max_distance'"));
  ASSERT_TRUE(ok("ANALYZE"));

  const int kTopK = 20;
  struct Case {
    const char* name;
    const char* spaces;
    const char* principals;
    const char* filter;  // of the exact scan over rag_chunks c
  } cases[] = {
      {"a space of 2% of the chunks", "'{SMALL}'", "'{user:all}'", "c.space_key = 'SMALL'"},
      {"a reader of 5% of the pages", "NULL", "'{user:few}'", "(c.page_id::text ~ '^p[0-9]*$' AND "
       "substr(c.page_id, 2)::int % 20 = 0)"},
      {"both", "'{SMALL}'", "'{user:few}'", "c.space_key = 'SMALL' AND substr(c.page_id, 2)::int % 20 = 0"},
      {"no filter", "NULL", "'{user:all}'", "TRUE"},
  };
  for (int query : {7, 1234, 3001}) {
    const std::string q = "(SELECT embedding FROM rag_vectors_active WHERE chunk_id = 'c" + std::to_string(query) + "')";
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", query c" + std::to_string(query));
      auto got = column("SELECT chunk_id FROM rag_hybrid_search(" + q + ", 'ничего', " + std::to_string(kTopK) +
                        ", 60, " + k.spaces + ", " + k.principals + ") ORDER BY semantic_distance");
      auto want = column(
          "SELECT c.chunk_id FROM rag_chunks c JOIN rag_vectors_active v ON v.chunk_id = c.chunk_id "
          "WHERE c.is_deleted = FALSE AND " +
          std::string(k.filter) + " ORDER BY (v.embedding <=> " + q + ") + 0, c.id LIMIT " + std::to_string(kTopK));
      ASSERT_EQ(want.size(), size_t(kTopK));
      EXPECT_EQ(got.size(), size_t(kTopK));
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      std::vector<std::string> both;
      std::set_intersection(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(both));
      EXPECT_GE(both.size(), size_t(kTopK * 9 / 10));
      EXPECT_FALSE(std::binary_search(got.begin(), got.end(), std::string("c100")));
      // The count for pagination sees the same rows.
      EXPECT_EQ(column("SELECT rag_hybrid_search_count(" + q + ", 'ничего', " + std::to_string(kTopK) + ", " +
                       k.spaces + ", " + k.principals + ")"),
                std::vector<std::string>{std::to_string(kTopK)});
    }
  }
  // The caller's settings are as they were.
  ASSERT_TRUE(ok("SET hnsw.ef_search = 33"));
  auto iterative = column("SELECT current_setting('hnsw.iterative_scan', true)");
  ASSERT_EQ(iterative.size(), 1u);
  column("SELECT count(*) FROM rag_hybrid_search((SELECT embedding FROM rag_vectors_active WHERE chunk_id = 'c9'), "
         "'ничего', 20, 60, NULL, '{user:few}')");
  EXPECT_EQ(column("SHOW hnsw.ef_search"), std::vector<std::string>{"33"});
  EXPECT_EQ(column("SELECT current_setting('hnsw.iterative_scan', true)"), iterative);
}

// Every change of the graph is in the WAL: after a crash, recovery leaves an index that still
// finds the nearest rows, built, inserted into and vacuumed since the last checkpoint.
TEST(VectorServer, TheIndexIsWholeAfterACrash) {
  LOREWELL_REQUIRE_DB();
  lorewell::testing::PrivatePG pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string rows = "(SELECT array_agg(random() * 2 - 1) FROM generate_series(1, 16) WHERE i > 0)::vector";
  for (const std::string& sql :
       {std::string("CREATE EXTENSION vector"), std::string("CREATE TABLE items (id int PRIMARY KEY, e vector(16))"),
        "INSERT INTO items SELECT i, " + rows + " FROM generate_series(1, 2000) i", std::string("CHECKPOINT"),
        std::string("CREATE INDEX items_e ON items USING hnsw (e vector_l2_ops)"),
        "INSERT INTO items SELECT i, " + rows + " FROM generate_series(2001, 4000) i",
        std::string("DELETE FROM items WHERE id % 5 = 0"), std::string("VACUUM items"),
        "INSERT INTO items SELECT i, " + rows + " FROM generate_series(4001, 4500) i"}) {
    pg.Query(sql);
    ASSERT_EQ(pg.lastError(), "") << sql;
  }
  ASSERT_TRUE(pg.Stop("immediate"));
  ASSERT_TRUE(pg.Start());
  // Each sampled row is among the ten nearest of its own vector, through the index.
  std::string found = pg.Query(
      "SET enable_seqscan = off; "
      "SELECT count(*) FROM (SELECT id, e FROM items WHERE id % 37 = 0) s "
      "WHERE s.id IN (SELECT id FROM items ORDER BY e <-> s.e LIMIT 10)");
  ASSERT_EQ(pg.lastError(), "");
  std::string sampled = pg.Query("SELECT count(*) FROM items WHERE id % 37 = 0");
  EXPECT_GE(std::stod(found), 0.97 * std::stod(sampled)) << found << " of " << sampled;
  EXPECT_EQ(pg.Query("SELECT count(*) FROM (SELECT id FROM items ORDER BY e <-> '[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]' "
                     "LIMIT 100) s"),
            "40");
}

// scripts/pg on the server the tests use: quiet and idempotent, the extension installed, and
// the database in UTF-8 with a locale that folds Cyrillic case.
TEST(VectorServer, ScriptsPgIsQuietAndTheDatabaseIsUtf8) {
  LOREWELL_REQUIRE_DB();
  const std::string script = std::string(LOREWELL_SOURCE_DIR) + "/scripts/pg";
  auto url = lorewell::testing::RunProgram(script, {"url"});
  ASSERT_EQ(url.exitCode, 0) << url.err;
  const std::string local = url.out.substr(0, url.out.find('\n'));
  if (local != lorewell::testing::ServerURL()) GTEST_SKIP() << "the test server is not the one of scripts/pg";

  // Nothing but the URL and one line naming the vector engine: no build, no install.
  for (int i = 0; i < 2; ++i) {
    auto start = lorewell::testing::RunProgram(script, {"start"});
    EXPECT_EQ(start.exitCode, 0) << start.err;
    EXPECT_EQ(start.out, local + "\n");
    EXPECT_EQ(start.err.rfind("pg: vector extension: ", 0), 0u) << start.err;
    EXPECT_EQ(std::count(start.err.begin(), start.err.end(), '\n'), 1) << start.err;
  }
  auto status = lorewell::testing::RunProgram(script, {"status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.out.rfind("running on 127.0.0.1:", 0), 0u) << status.out;

  auto c = Connect(local);
  ASSERT_TRUE(c);
  auto value = [&](const std::string& sql) {
    auto o = RunSQL(c.get(), sql);
    return o.ok && PQntuples(o.result.get()) == 1 ? std::string(PQgetvalue(o.result.get(), 0, 0))
                                                  : "ERROR: " + o.message;
  };
  EXPECT_EQ(value("SELECT pg_encoding_to_char(encoding) || ' ' || datctype FROM pg_database WHERE datname = "
                  "current_database()"),
            "UTF8 C.UTF-8");
  EXPECT_EQ(value("SELECT lower('ЁЖИК Ы')"), "ёжик ы");
  if (OurEngine(c.get())) {
    EXPECT_EQ(value("SELECT default_version FROM pg_available_extensions WHERE name = 'vector'"), "1.0");
  }
}

}  // namespace
