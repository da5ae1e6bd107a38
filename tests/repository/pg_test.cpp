// The libpq layer under the repository: cancellation, the pool under concurrent use,
// pipelines and the value codecs.

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "support/repo_fixture.h"

namespace lorewell::repository {
namespace {

// Runs the libpq layer against a live PostgreSQL database, through the shared repo_ and through
// pools and repositories opened inside the tests. A statement goes out under a context, and the
// test then compares what the client got back with what the server reports through Q, from its own
// tables or from pg_stat_activity. Tests that need other limits or session settings open a further
// pool or repository on the same database, so repo_ keeps its settings. Leases are held in vectors
// or blocks where the test needs several connections busy at once, and their release is part of
// what is checked.
class PG : public RepoTest {};

TEST_F(PG, ExpiredContextCancelsTheStatementOnTheServer) {
  auto start = base::Clock::now();
  auto r =
      repo_->pool().Exec(base::WithTimeout(base::Background(), std::chrono::milliseconds(200)), "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
  // The bound lies far from both 200 ms and 30 s: a slow machine still passes, but a call that
  // waits out the sleep does not.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  // A client that merely stopped waiting would leave the backend sleeping. The counting query
  // contains the same words, but the comparison is on the whole query text, so it does not count
  // itself.
  EXPECT_EQ(Q("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'"), "0");

  // A cancelled transaction is rolled back and its connection is fit for the next caller.
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // The thread owns a copy of the cancel function. Its 200 ms leave time for Begin and the INSERT,
  // so the cancel lands while pg_sleep is running.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  {
    // The block destroys tx before the counts below. Commit is never called, so the inserted row
    // must be gone by then.
    auto tx = pg::Tx::Begin(ctx, repo_->pool());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO rag_sync_state (space_key, last_poll_at) VALUES ('X', NOW())"));
    auto slow = tx->Exec(ctx, "SELECT pg_sleep(30)");
    ASSERT_FALSE(slow);
    EXPECT_TRUE(base::Is(slow.error(), base::ErrCanceled)) << slow.error().message();
  }
  later.join();
  EXPECT_EQ(Q("SELECT count(*) FROM rag_sync_state"), "0");
  // The pattern also matches "idle in transaction (aborted)", the state a failed statement leaves
  // until a rollback is sent.
  EXPECT_EQ(Q("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in "
              "transaction%'"),
            "0");
  // Nothing is sent on a context that is already done.
  auto [done, cancel2] = base::WithCancel(Ctx());
  cancel2();
  EXPECT_TRUE(base::Is(repo_->ReplacePageChunks(done, "1", {}).error(), base::ErrCanceled));
}

TEST_F(PG, PoolServesManyThreadsWithWholeConnections) {
  // Each thread runs transactions of its own; a shared connection would mix them up.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::string page = "t" + std::to_string(t);
      // Later rounds replace the page's chunks, so a page stays at 3 chunks and does not grow to
      // 15.
      for (int round = 0; round < 5; ++round) {
        std::vector<model::Chunk> chunks;
        for (int i = 1; i <= 3; ++i) chunks.push_back(MakeChunk(page, i));
        if (!repo_->ReplacePageChunks(Ctx(), page, chunks)) ++failures;
        auto got = repo_->GetPageChunks(Ctx(), page, {});
        if (!got || got->size() != 3) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 pages of 3 chunks make 24, with one active vector for each chunk.
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks"), "24");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_vectors_active"), "24");
}

TEST_F(PG, PoolLimitsOverrideTheURL) {
  // Pool settings written into the URL for other clients are ignored: 25 connections at most.
  std::string url = db_->url();
  // Joins with '&' when the URL already has a query part, so earlier parameters stay intact.
  url += (url.find('?') == std::string::npos ? "?" : "&");
  url += "pool_max_conns=1&pool_min_conns=0";
  auto repo = NewPostgresRepo(Ctx(), url);
  ASSERT_TRUE(repo) << repo.error().message();
  std::vector<pg::Lease> held;
  for (int i = 0; i < 25; ++i) {
    auto l = (*repo)->pool().Acquire(Ctx());
    ASSERT_TRUE(l) << i << ": " << l.error().message();
    // Without held, a lease would go back at the end of its round and one connection could serve
    // all 25.
    held.push_back(std::move(*l));
  }
  auto start = base::Clock::now();
  auto extra = (*repo)->pool().Acquire(base::WithTimeout(base::Background(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(base::Is(extra.error(), base::ErrDeadlineExceeded));
  // The 26th caller has to wait for its 300 ms deadline. A refusal at once would also be an error,
  // but would fail this check.
  EXPECT_GE(base::Clock::now() - start, std::chrono::milliseconds(250));
  held.pop_back();  // a returned connection serves the next caller at once
  EXPECT_TRUE((*repo)->pool().Acquire(Ctx()));
}

TEST_F(PG, PoolSettingsInAKeywordConnectionStringAreIgnoredToo) {
  // The test server's URL as keyword/value pairs, with pool settings among them.
  char* err = nullptr;
  // libpq returns an array that ends with a null keyword, or null with a message in err when the
  // string does not parse.
  PQconninfoOption* opts = PQconninfoParse(db_->url().c_str(), &err);
  ASSERT_TRUE(opts) << (err ? err : "");
  std::string keywords;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string value;
    // Inside a quoted value a quote or backslash needs a backslash before it: it's becomes it\'s.
    for (const char* c = o->val; *c; ++c)
      value += (*c == '\'' || *c == '\\') ? std::string("\\") + *c : std::string(1, *c);
    keywords += std::string(o->keyword) + " = '" + value + "' ";
    // Puts a pool setting between real pairs while the string is still short, so it is not only
    // found at the end.
    if (keywords.size() < 40) keywords += "pool_max_conns=1 ";
  }
  PQconninfoFree(opts);
  // Covers a quoted value that contains a space, blanks around the equals sign, and a tab as
  // separator.
  keywords += "pool_health_check_period = '1 min'\tpool_min_conns=0";
  auto repo = NewPostgresRepo(Ctx(), keywords);
  ASSERT_TRUE(repo) << repo.error().message();
  std::vector<pg::Lease> held;
  // With pool_max_conns=1 in force, the second Acquire would already have no connection to take.
  for (int i = 0; i < 3; ++i) {
    auto l = (*repo)->pool().Acquire(Ctx());
    ASSERT_TRUE(l) << i << ": " << l.error().message();
    held.push_back(std::move(*l));
  }
}

TEST_F(PG, IdleAndLifetimeLimitsApplyWhileNobodyBorrows) {
  std::string url = db_->url();
  url += (url.find('?') == std::string::npos ? "?" : "&");
  // application_name marks the connections of one case, which keeps those of repo_ and of the
  // other case out of the count.
  auto backends = [&](const std::string& name) {
    return Q("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "'");
  };
  // Polls up to 200 times with 10 ms pauses, about two seconds, and returns the last count so that
  // a failure shows it.
  auto settle = [&](const std::string& name, const std::string& want) {
    for (int i = 0; i < 200 && backends(name) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return backends(name);
  };
  struct Case {
    const char* name;
    base::Duration idle, lifetime;
    std::string left;  // backends once the limits have passed
  };
  // An idle connection is kept when closing it would go below minConns, so one is left. An expired
  // one is closed regardless of the minimum, so none is left.
  const Case cases[] = {
      {"idle", std::chrono::milliseconds(100), std::chrono::hours(1), "1"},  // down to the minimum
      {"lifetime", std::chrono::hours(1), std::chrono::milliseconds(100), "0"},
  };
  for (const auto& c : cases) {
    pg::Pool pool({.dsn = url + "application_name=" + c.name,
                   .maxConns = 5,
                   .minConns = 1,
                   .maxLifetime = c.lifetime,
                   .maxIdle = c.idle});
    {
      // Three leases alive together force three connections. They go back at the closing brace,
      // and the limits then apply to unused connections.
      std::vector<pg::Lease> held;
      for (int i = 0; i < 3; ++i) held.push_back(std::move(pool.Acquire(Ctx()).value()));
    }
    EXPECT_EQ(backends(c.name), "3") << c.name;
    EXPECT_EQ(settle(c.name, c.left), c.left) << c.name;
    EXPECT_TRUE(pool.Exec(Ctx(), "SELECT 1")) << c.name;  // and the pool still serves
    pool.Close();
  }
}

TEST_F(PG, PipelineReportsTheFailingStatement) {
  auto lease = repo_->pool().Acquire(Ctx());
  ASSERT_TRUE(lease);
  std::vector<pg::Statement> stmts = {
      {"SELECT $1::int + 1", {pg::Param::Int(1)}},
      {"SELECT 1/0", {}},
      {"SELECT 3", {}},
  };
  auto r = (*lease)->Pipeline(Ctx(), stmts);
  ASSERT_FALSE(r);
  // The index counts from zero, so the second statement, 1/0, is 1.
  EXPECT_EQ(r.error().index, 1u);
  EXPECT_NE(r.error().error.message().find("division by zero"), std::string::npos);
  stmts.erase(stmts.begin() + 1);
  // Uses the same lease again: the failed pipeline must leave its connection ready for another
  // one.
  auto ok = (*lease)->Pipeline(Ctx(), stmts);
  ASSERT_TRUE(ok) << ok.error().error.message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Text(0, 0), "2");
  EXPECT_EQ((*ok)[1].Text(0, 0), "3");
}

TEST_F(PG, TextHoldingNULIsRefusedBeforeAnythingIsSent) {
  using namespace std::string_literals;
  ASSERT_TRUE(repo_->pool().Exec(Ctx(), "CREATE TABLE nul_probe (v text)"));
  // The s suffix keeps the bytes after the NUL, which a plain C string would lose. libpq reads
  // text parameters up to the first NUL, so "victim\0x" would otherwise arrive as "victim".
  const std::vector<pg::Param> refused[] = {
      {pg::Param::Text("victim\0x"s)},
      {pg::Param::TextArray({"group:hr", "group:\0x"s})},
      {pg::Param::Text("ok"), pg::Param::Text("\0"s)},
  };
  for (const auto& params : refused) {
    std::string sql = "INSERT INTO nul_probe SELECT $1::text";
    // The third case has two parameters and only the second holds a NUL, so the SQL must use $2 as
    // well.
    if (params.size() > 1) sql += " || $2::text";
    auto r = repo_->pool().Exec(Ctx(), sql, params);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("parameter \\$[12] holds a NUL byte"));
  }
  // In a pipeline the refused statement stops the whole batch, the ones before it included.
  auto lease = repo_->pool().Acquire(Ctx());
  ASSERT_TRUE(lease);
  auto r = (*lease)->Pipeline(Ctx(), {{"INSERT INTO nul_probe VALUES ($1)", {pg::Param::Text("first")}},
                                      {"INSERT INTO nul_probe VALUES ($1)", {pg::Param::Text("T\0itle"s)}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().index, 1u);
  EXPECT_EQ(Q("SELECT count(*) FROM nul_probe"), "0");
  // Binary values (vectors) may hold any byte.
  EXPECT_TRUE(repo_->pool().Exec(Ctx(), "SELECT $1::vector", {pg::Param::Vector({0.0f, 1.0f})}));
}

TEST_F(PG, StoresReadTimesWhateverDateStyleAndTimeZoneTheServerPrefers) {
  const auto poll = *base::ParseRFC3339("2026-03-01T10:15:30.25Z");
  struct Case {
    const char* name;
    std::string setup;  // SQL run once on the database
    std::vector<std::pair<const char*, const char*>> env;
  };
  // The first case changes defaults of the database, the second uses environment variables that
  // libpq reads when it connects.
  const Case cases[] = {
      {"database DateStyle SQL, DMY in Moscow",
       "ALTER DATABASE \"" + db_->name() + "\" SET DateStyle = 'SQL, DMY'; ALTER DATABASE \"" + db_->name() +
           "\" SET TimeZone = 'Europe/Moscow'",
       {}},
      {"PGDATESTYLE German and PGTZ of an old half-hour zone",
       "",
       {{"PGDATESTYLE", "German"}, {"PGTZ", "Asia/Kolkata"}}},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) {
      // ALTER DATABASE ... SET affects new sessions only, which is why the repository is opened
      // after it.
      ASSERT_TRUE(repo_->pool().Acquire(Ctx()).value()->ExecScript(Ctx(), c.setup)) << c.name;
    }
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto repo = db_->Open();
    for (auto [k, v] : c.env) unsetenv(k);
    ASSERT_TRUE(repo) << c.name;
    ASSERT_TRUE(repo->UpdateSyncState(Ctx(), "OPS", poll, 1, 0)) << c.name;
    auto last = repo->GetLastPollTime(Ctx(), "OPS");
    ASSERT_TRUE(last) << c.name << ": " << last.error().message();
    ASSERT_TRUE(*last);
    // In the first case the server would by default print 01/03/2026 13:15:30.25 MSK. Swapping day
    // and month, or dropping the zone, would give another instant.
    EXPECT_EQ(**last, poll) << c.name;
    ASSERT_TRUE(repo->UpdateSpaceSyncStatus(Ctx(), "DOC", "success", "", 1, 1)) << c.name;
    auto spaces = repo->ListSpaces(Ctx());
    EXPECT_TRUE(spaces) << c.name << ": " << spaces.error().message();
    ASSERT_TRUE(repo->ReplacePageChunks(Ctx(), "p", {MakeChunk("p", 1)}));
    auto chunks = repo->GetPageChunks(Ctx(), "p", {});
    ASSERT_TRUE(chunks) << c.name << ": " << chunks.error().message();
    EXPECT_EQ(chunks->at(0).LastUpdated, *base::ParseRFC3339("2024-05-01T10:00:00Z")) << c.name;
    repo->Close();
  }

  // Whatever offset the server prints is read, seconds of local mean time included.
  auto lease = repo_->pool().Acquire(Ctx());
  ASSERT_TRUE(lease);
  for (const char* zone : {"Europe/Moscow", "Asia/Kolkata", "America/St_Johns", "America/Sao_Paulo", "UTC"}) {
    for (const char* at : {"1900-01-01T00:00:00Z", "2026-07-01T12:00:00.5Z"}) {
      // SET lasts for the session, so it must run on the same lease as the SELECT. In 1900
      // Europe/Moscow prints the offset +02:30:17, with seconds.
      ASSERT_TRUE((*lease)->ExecScript(Ctx(), std::string("SET TimeZone = '") + zone + "'"));
      auto r = (*lease)->Exec(Ctx(), "SELECT $1::timestamptz", {pg::Param::Text(at)});
      ASSERT_TRUE(r);
      auto t = r->Time(0, 0);
      ASSERT_TRUE(t) << zone << " " << r->Text(0, 0);
      EXPECT_EQ(*t, *base::ParseRFC3339(at)) << zone << " " << r->Text(0, 0);
    }
  }
}

TEST_F(PG, ValueCodecs) {
  // These values need care in an array literal: an unquoted NULL would mean SQL null, and an empty
  // string must be quoted to exist at all.
  std::vector<std::string> texts = {"plain", "with \"quotes\"", "back\\slash", "comma,brace}{", "NULL", "", "юникод"};
  // $2 is read twice, as text to show what was sent and as a vector to test the decoder.
  auto r = repo_->pool().Exec(Ctx(), "SELECT $1::text[], $2::vector::text, $2::vector, $3::timestamptz",
                              {pg::Param::TextArray(texts), pg::Param::Vector({0.5f, -1.25f, 3e-8f}),
                               pg::Param::Time(*base::ParseRFC3339("2024-05-01T10:00:00.123456+03:00"))});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->TextArray(0, 0), texts);
  EXPECT_EQ(r->Text(0, 1), "[0.5,-1.25,3e-08]");
  EXPECT_EQ(*r->Vector(0, 2), (std::vector<float>{0.5f, -1.25f, 3e-8f}));
  // 10:00 at +03:00 is 07:00 UTC, and the microseconds must survive.
  EXPECT_EQ(*r->Time(0, 3), *base::ParseRFC3339("2024-05-01T07:00:00.123456Z"));
  EXPECT_EQ(pg::Param::Vector({}).value, std::nullopt);
}

}  // namespace
}  // namespace lorewell::repository
