/*
 * Creates and controls a throwaway PostgreSQL cluster through initdb and pg_ctl. The constructor
 * makes the directory, initialises and configures the cluster, starts it and creates the database,
 * stopping at the first failure with error_ set. Every server command goes through run(), which
 * leaves its failure text in lastError_. The port is chosen once and stored in the configuration,
 * so URL() stays valid across Stop() and Start().
 */
#include "support/private_pg.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/process.h"

namespace lorewell::testing {

namespace {

std::string pgBin() {
  const char* b = std::getenv("LOREWELL_PG_BIN");
  return b && *b ? b : "/usr/lib/postgresql/15/bin";
}

// A port nobody listens on now (the kernel's choice for an ephemeral bind).
int freePort() {
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. A
  // failed step gives 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

// Runs a command, as osuser_ when that is set, for at most 120 seconds. The PG* variables are
// removed so that the caller's own client settings cannot redirect the tools. `out` is filled even
// when the exit code is not zero, and then both output streams go into lastError_.
bool PrivatePG::run(const std::vector<std::string>& argv, std::string* out) {
  base::Command cmd;
  if (!osuser_.empty()) cmd.argv = {"runuser", "-u", osuser_, "--"};
  cmd.argv.insert(cmd.argv.end(), argv.begin(), argv.end());
  cmd.env = {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
  cmd.unsetEnv = {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD", "PGOPTIONS"};
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  auto r = base::RunProcess(ctx, cmd);
  if (!r) {
    lastError_ = r.error().message();
    return false;
  }
  if (out) *out = r->out;
  if (r->exitCode != 0) {
    lastError_ = argv[0] + ": " + r->err + r->out;
    return false;
  }
  return true;
}

PrivatePG::PrivatePG() {
  // PostgreSQL refuses to run as root, so in that case an ordinary OS user has to own and run the
  // cluster.
  if (::geteuid() == 0) {
    const char* u = std::getenv("LOREWELL_PG_OSUSER");
    osuser_ = u && *u ? u : "postgres";
    if (!::getpwnam(osuser_.c_str())) {
      error_ = "no OS user " + osuser_;
      return;
    }
  }
  // Short and reachable by the server user: /tmp, not a private home.
  char tmpl[] = "/tmp/lorewell-privpg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  data_ = dir_ + "/data";
  // mkdtemp creates the directory with access for its owner only, so without the chown the server
  // user could not enter it.
  if (!osuser_.empty()) {
    passwd* pw = ::getpwnam(osuser_.c_str());
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "chown " + dir_ + " failed";
      return;
    }
  }
  if (!run({pgBin() + "/initdb", "-D", data_, "-U", "postgres", "--auth=trust", "--encoding=UTF8", "--locale=C.UTF-8",
            "--no-sync"})) {
    error_ = "initdb: " + lastError_;
    return;
  }
  port_ = freePort();
  // Appended as the server user, so the file keeps its owner.
  std::string conf =
      "listen_addresses = '127.0.0.1'\n"
      "port = " +
      std::to_string(port_) +
      "\n"
      "unix_socket_directories = ''\n"
      "max_connections = 100\n"
      "shared_buffers = 32MB\n"
      // A server crash (immediate stop) must keep every reported commit, as a production
      // server does: commits are written to the WAL before they are confirmed. Skipping the
      // flush to disk only matters when the machine itself fails.
      "fsync = off\n"
      "synchronous_commit = on\n"
      "full_page_writes = off\n";
  // `data_` arrives as the script's $0, and the quoted EOF keeps the shell from expanding anything
  // in `conf`. Appending is enough to override initdb's settings, because the last entry for a
  // parameter wins.
  if (!run({"sh", "-c", "cat >> \"$0\"/postgresql.conf <<'EOF'\n" + conf + "EOF\n", data_})) {
    error_ = "configure: " + lastError_;
    return;
  }
  if (!Start()) {
    error_ = "start: " + lastError_;
    return;
  }
  std::string e;
  // Connects to "postgres", which initdb creates, since "lorewell" does not exist yet.
  PGconn* c = PQconnectdb(URL("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    e = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, "CREATE DATABASE lorewell ENCODING 'UTF8' TEMPLATE template0");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) e = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!e.empty()) error_ = "create database: " + e;
}

PrivatePG::~PrivatePG() {
  // The data is about to be deleted, so a clean shutdown would be wasted time. After a successful
  // Stop() by the test, running_ is false and this is skipped.
  if (running_) Stop("immediate");
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PrivatePG::URL() const { return URL("lorewell"); }

std::string PrivatePG::URL(const std::string& dbname) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + dbname + "?sslmode=disable";
}

bool PrivatePG::Stop(const std::string& mode) {
  // pg_ctl waits up to 60 seconds, well inside the 120 seconds of run(). On failure running_ stays
  // true, so the destructor tries once more.
  if (!run({pgBin() + "/pg_ctl", "stop", "-D", data_, "-m", mode, "-w", "-t", "60"})) return false;
  running_ = false;
  return true;
}

bool PrivatePG::Start() {
  if (!run({pgBin() + "/pg_ctl", "start", "-D", data_, "-l", dir_ + "/server.log", "-w", "-t", "60"})) {
    // pg_ctl itself says little about why a start failed; the reason is in the server log, so that
    // is added to the error.
    std::ifstream log(dir_ + "/server.log");
    lastError_ += std::string(std::istreambuf_iterator<char>(log), {});
    return false;
  }
  running_ = true;
  return true;
}

// Opens a new connection for each call, so it works again after a restart. Rows "a" and "b" give
// "a\nb"; a NULL reads as empty text.
std::string PrivatePG::Query(const std::string& sql) {
  lastError_.clear();
  PGconn* c = PQconnectdb(URL().c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    lastError_ = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        if (i) out += "\n";
        out += PQgetvalue(r, i, 0);
      }
    } else if (st != PGRES_COMMAND_OK) {
      lastError_ = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

}  // namespace lorewell::testing
