/*
 * Gives each test a database of its own on a shared PostgreSQL server. ServerURL() decides whether
 * a server is available, TestDatabase creates a uniquely named database there, optionally from a
 * template, and its destructor drops it. ExecSQL() uses one connection per call and reports
 * success as an empty string.
 */
#include "support/testdb.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

namespace lorewell::testing {

namespace {

bool reachable(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  PQfinish(c);
  return ok;
}

}  // namespace

std::string ServerURL() {
  // The server is probed once per process, on first use; if it is unreachable then, the result
  // stays empty for the rest of the process.
  static const std::string url = [] {
    const char* u = std::getenv("LOREWELL_TEST_DATABASE_URL");
    if (!u || !*u) return std::string();
    return reachable(u) ? std::string(u) : std::string();
  }();
  return url;
}

bool ServerRequiredButMissing() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true" && ServerURL().empty();
}

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  // postgres://user:pw@host:port/db?query
  auto scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string query;
  auto q = url.find('?');
  if (q != std::string::npos) query = url.substr(q);
  if (path == std::string::npos) return url + "/" + dbname;
  return url.substr(0, path) + "/" + dbname + query;
}

std::string ExecSQL(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    return e.empty() ? "connect failed" : e;
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string err;
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  return err;
}

TestDatabase::TestDatabase(const std::string& prefix, const std::string& template_db) {
  server_ = ServerURL();
  if (server_.empty()) {
    error_ = "no server";
    return;
  }
  static std::atomic<int> counter{0};
  // The process id and counter separate databases of parallel processes and of one process; the
  // random part covers process ids that come round again.
  std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  name_ =
      prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rng() % 1000000);
  std::string sql = "CREATE DATABASE \"" + name_ + "\"";
  if (!template_db.empty()) sql += " TEMPLATE \"" + template_db + "\"";
  // A template in use by another session refuses CREATE DATABASE; retry briefly.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Only the "being accessed" error is retried, 50 times with 100 ms between, about five seconds
    // in all; success or another error ends the loop.
    error_ = ExecSQL(server_, sql);
    if (error_.empty() || error_.find("being accessed by other users") == std::string::npos) break;
    usleep(100000);
  }
  if (error_.empty()) url_ = WithDatabase(server_, name_);
}

TestDatabase::~TestDatabase() {
  // url_ is set only after a successful CREATE, so nothing is dropped otherwise. FORCE ends
  // sessions that are still connected, which would block the drop.
  if (!url_.empty()) ExecSQL(server_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
}

}  // namespace lorewell::testing
