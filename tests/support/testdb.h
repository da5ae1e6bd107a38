#pragma once
// A database of its own for each test, on the server named by LOREWELL_TEST_DATABASE_URL.
// Without that server the test is skipped, except under CI=true where it fails.

#include <string>

namespace lorewell::testing {

// The server URL, or empty. Calls GTEST_SKIP / FAIL through the macro below when missing.
std::string ServerURL();
bool ServerRequiredButMissing();  // true under CI=true when the server is missing

// Replaces the database name in a postgres:// URL.
std::string WithDatabase(const std::string& url, const std::string& dbname);

// Runs one SQL script against the URL; returns the error text, empty on success.
std::string ExecSQL(const std::string& url, const std::string& sql);

// Creates a fresh empty database (optionally from a template) and drops it on destruction.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& prefix = "t", const std::string& template_db = "");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::string server_;
  std::string name_;
  std::string url_;
  std::string error_;
};

}  // namespace lorewell::testing

// Use at the top of a test that needs the server.
#define LOREWELL_REQUIRE_DB()                                                                     \
  do {                                                                                            \
    if (::lorewell::testing::ServerURL().empty()) {                                               \
      if (::lorewell::testing::ServerRequiredButMissing())                                        \
        FAIL() << "LOREWELL_TEST_DATABASE_URL is not set or the server is unreachable (CI=true)"; \
      GTEST_SKIP() << "no test database server";                                                  \
    }                                                                                             \
  } while (0)
