#pragma once
// A PostgreSQL server of one test's own, in a temporary directory on a free loopback port,
// that the test may stop, kill and start again while programs talk to it. The shared server
// of scripts/pg is never touched. When running as root the server runs as the `postgres`
// OS user (LOREWELL_PG_OSUSER overrides it), as scripts/pg does; the `vector` extension is
// the one scripts/pg installed system-wide.

#include <string>
#include <vector>

namespace lorewell::testing {

class PrivatePG {
 public:
  // Creates the cluster (initdb) and starts the server with a database "lorewell".
  PrivatePG();
  // Stops the server and removes the directory.
  ~PrivatePG();
  PrivatePG(const PrivatePG&) = delete;
  PrivatePG& operator=(const PrivatePG&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // postgres://postgres@127.0.0.1:<port>/lorewell?sslmode=disable
  std::string URL() const;
  // The same server, another database.
  std::string URL(const std::string& dbname) const;
  int port() const { return port_; }

  // Shuts the server down: "fast" ends sessions and rolls their transactions back;
  // "immediate" is a crash (no checkpoint, recovery at the next start).
  bool Stop(const std::string& mode = "fast");
  // Starts it again on the same port; waits until it accepts connections.
  bool Start();

  // Runs SQL on the "lorewell" database and returns the first column of the rows, joined
  // by "\n" (empty on error; the error is in lastError()).
  std::string Query(const std::string& sql);
  const std::string& lastError() const { return lastError_; }

 private:
  bool run(const std::vector<std::string>& argv, std::string* out = nullptr);

  std::string dir_;
  std::string data_;
  std::string osuser_;
  int port_ = 0;
  bool running_ = false;
  std::string error_;
  std::string lastError_;
};

}  // namespace lorewell::testing
