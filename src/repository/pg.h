#pragma once
// A thin layer over libpq: connections that honour a Context (a cancelled or expired context
// cancels the running statement on the server), parameters and typed reads of text results,
// a pipeline for sending many statements in one round trip, a thread-safe pool, and
// transactions that roll back on every way out that does not commit.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "repository/errors.h"

namespace lorewell::repository::pg {

// The client's "no rows" error: a single-row query that found nothing.
using repository::ErrNoRows;

// One statement parameter. Text parameters leave their type to the server (it infers it from
// the statement); vectors travel in pgvector's binary form.
struct Param {
  std::optional<std::string> value;  // nullopt is SQL NULL
  bool binary = false;

  static Param Null() { return {}; }
  static Param Text(std::string_view s) { return Param{std::string(s), false}; }
  static Param Int(int64_t v) { return Param{std::to_string(v), false}; }
  static Param Bool(bool v) { return Param{v ? "t" : "f", false}; }
  static Param Float(double v);
  static Param Time(const base::Time& t);
  // A text[] literal; every element quoted, so any text survives.
  static Param TextArray(const std::vector<std::string>& items);
  // A vector value (binary: 16-bit dimensions, 16-bit zero, big-endian floats); NULL when empty.
  static Param Vector(const std::vector<float>& v);
  // A vector[] value in the binary array form, each element as Vector sends it and an empty
  // vector as NULL; `elementType` is the vector type's OID in the database (Conn::TypeOID).
  static Param VectorArray(const std::vector<const std::vector<float>*>& vs, uint32_t elementType);
};

// The text[] literal of the items, every element quoted, so any text survives; as an element
// of another array it nests (an array of alias lists travels as text[] of these).
std::string ArrayLiteral(const std::vector<std::string>& items);

// A finished statement's rows (text format).
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r) : res_(r, PQclear) {}

  int Count() const { return res_ ? PQntuples(res_.get()) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col); }
  std::string_view Text(int row, int col) const;
  std::string_view ColumnName(int col) const { return PQfname(res_.get(), col); }
  // Typed reads; a value that does not parse is an error naming the column.
  base::Result<int64_t> Int(int row, int col) const;
  base::Result<double> Float(int row, int col) const;
  base::Result<bool> Bool(int row, int col) const;
  base::Result<base::Time> Time(int row, int col) const;
  base::Result<std::vector<std::string>> TextArray(int row, int col) const;
  base::Result<std::vector<float>> Vector(int row, int col) const;
  // Rows changed by an INSERT/UPDATE/DELETE.
  int64_t Affected() const;
  // The command tag, e.g. "COMMIT" or "ROLLBACK".
  std::string_view CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

 private:
  std::shared_ptr<PGresult> res_;
};

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects (libpq keyword/value or postgres:// URL), honouring the context.
  static base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const std::string& dsn);

  // One statement with parameters (extended protocol).
  base::Result<Rows> Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // A whole multi-statement script in one simple-query message, no parameters.
  base::Status ExecScript(const base::Context& ctx, std::string_view script);
  // Sends every statement without waiting, then reads the results in order. On the first
  // failing statement it returns that statement's index with its error; the statements after
  // it are not executed (pipeline abort). Run inside a transaction for all-or-nothing.
  struct PipelineError {
    size_t index;
    base::Error error;
  };
  std::expected<std::vector<Rows>, PipelineError> Pipeline(const base::Context& ctx,
                                                           const std::vector<Statement>& stmts);

  // The OID of a type of the database, by name ("vector"), asked once per connection.
  base::Result<uint32_t> TypeOID(const base::Context& ctx, const std::string& name);

  bool Broken() const;
  bool InTransaction() const;
  // In a transaction that an error aborted: only a rollback (to a savepoint) goes on from here.
  bool TransactionFailed() const;

 private:
  explicit Conn(PGconn* c) : conn_(c) {}
  base::Status waitReadable(const base::Context& ctx, bool& cancelled);
  base::Result<Rows> collect(const base::Context& ctx);
  base::Status flushOut(const base::Context& ctx);
  PGconn* conn_;
  std::vector<std::pair<std::string, uint32_t>> typeOIDs_;  // asked so far
  friend class Pool;
};

// Statements for one pipeline, each labelled with what it does, so that a failure reads like
// the failure of a single statement: "upsert chunk c1: <cause>". A statement without a label
// fails with the bare cause.
class LabelledPipeline {
 public:
  // The label is `what` followed by `*subject`; the subject must outlive the pipeline.
  void Add(Statement stmt, std::string_view what = {}, const std::string* subject = nullptr);
  size_t size() const { return stmts_.size(); }
  void reserve(size_t n);
  base::Result<std::vector<Rows>> Run(const base::Context& ctx, Conn& conn) const;

 private:
  struct label {
    std::string_view what;
    const std::string* subject;
  };
  std::vector<Statement> stmts_;
  std::vector<label> labels_;
};

// Checks that libpq can parse the connection string (keyword/value or URL). Pool settings
// written into a URL for other clients (pool_max_conns=…) are ignored here and when
// connecting: the pool's own limits apply.
base::Status CheckDSN(const std::string& dsn);

struct PoolConfig {
  std::string dsn;
  int maxConns = 25;
  int minConns = 2;
  base::Duration maxLifetime = std::chrono::minutes(30);
  base::Duration maxIdle = std::chrono::minutes(5);
};

class Pool;

// A connection borrowed from the pool; returned (or discarded when broken) on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : pool_(o.pool_), slot_(std::move(o.slot_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  Conn* operator->() const { return slot_->conn.get(); }
  Conn& operator*() const { return *slot_->conn; }

 private:
  friend class Pool;
  struct Slot {
    std::unique_ptr<Conn> conn;
    base::Clock::time_point created;
    base::Clock::time_point lastUsed;
  };
  Lease(Pool* pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Slot> slot_;
};

// A thread-safe pool. Every caller gets a whole connection: a transaction never shares one.
// Idle connections beyond the minimum are closed after maxIdle and every idle connection
// after maxLifetime, also while nobody borrows (a program waiting for its next run holds
// none for long); a borrowed one is closed when it comes back past its lifetime.
class Pool {
 public:
  explicit Pool(PoolConfig cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens the minimum number of connections.
  base::Status Warm(const base::Context& ctx);
  base::Result<Lease> Acquire(const base::Context& ctx);
  base::Status Ping(const base::Context& ctx);
  void Close();

  const PoolConfig& config() const { return cfg_; }

  // Shorthands on a borrowed connection.
  base::Result<Rows> Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params = {});

 private:
  friend class Lease;
  void release(std::unique_ptr<Lease::Slot> slot);
  // The closer of idle connections past their limits, on its own thread until Close.
  void closeExpired();
  PoolConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Lease::Slot>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::condition_variable closerWake_;
  std::thread closer_;
  std::once_flag closerJoined_;
};

// A transaction on a borrowed connection. Rolls back on destruction unless committed; the
// rollback is sent even when the caller's context has ended.
class Tx {
 public:
  static base::Result<Tx> Begin(const base::Context& ctx, Pool& pool);
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), open_(o.open_) { o.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  base::Result<Rows> Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) {
    return lease_->Exec(ctx, sql, params);
  }
  Conn& conn() { return *lease_; }
  base::Status Commit(const base::Context& ctx);
  void Rollback();

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool open_ = true;
};

}  // namespace lorewell::repository::pg
