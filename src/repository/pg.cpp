#include "repository/pg.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace lorewell::repository::pg {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The server's message as the client reports it: "ERROR: text (SQLSTATE 23505)".
Error resultError(const PGresult* r, PGconn* c) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity = r ? PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (primary) {
    std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) msg += std::string(" (SQLSTATE ") + state + ")";
    return Error(msg);
  }
  std::string m = c ? PQerrorMessage(c) : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Error(m.empty() ? "database connection failed" : m);
}

Error connError(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Error(m.empty() ? "database connection failed" : m);
}

// Waits for the socket to be ready for `events`, at most 50 ms at a time so the context is
// checked often. Returns false when the context ended.
bool waitSocket(PGconn* c, short events, const base::Context& ctx) {
  if (ctx.Done()) return false;
  pollfd p{PQsocket(c), events, 0};
  int ms = 50;
  if (auto left = ctx.Remaining()) {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
    if (l < ms) ms = static_cast<int>(l);
  }
  poll(&p, 1, ms);
  return true;
}

// A keyword/value connection string without its pool_… settings: "key = value" pairs
// separated by white space, a value plain or in single quotes with backslash escapes.
std::string withoutPoolKeywords(const std::string& dsn) {
  std::string out;
  size_t i = 0;
  auto space = [&](size_t at) { return at < dsn.size() && base::IsASCIISpace(dsn[at]); };
  while (i < dsn.size()) {
    const size_t start = i;
    while (space(i)) ++i;
    const size_t keyAt = i;
    while (i < dsn.size() && dsn[i] != '=' && !base::IsASCIISpace(dsn[i])) ++i;
    const std::string_view key(dsn.data() + keyAt, i - keyAt);
    while (space(i)) ++i;
    if (i < dsn.size() && dsn[i] == '=') {
      ++i;
      while (space(i)) ++i;
      if (i < dsn.size() && dsn[i] == '\'') {
        for (++i; i < dsn.size() && dsn[i] != '\''; ++i)
          if (dsn[i] == '\\') ++i;
        if (i < dsn.size()) ++i;
      } else {
        while (i < dsn.size() && !base::IsASCIISpace(dsn[i])) ++i;
      }
    }
    if (!key.starts_with("pool_")) out.append(dsn, start, i - start);
    if (i == start) ++i;  // cannot happen; never loop forever
  }
  return out;
}

// Strips pool settings written into a connection string for other clients
// (pool_max_conns=…), which libpq would refuse as unknown parameters.
std::string libpqDSN(const std::string& dsn) {
  if (dsn.find("://") == std::string::npos)
    return dsn.find("pool_") == std::string::npos ? dsn : withoutPoolKeywords(dsn);
  auto q = dsn.find('?');
  if (q == std::string::npos) return dsn;
  std::string base = dsn.substr(0, q);
  std::string kept;
  size_t start = q + 1;
  while (start <= dsn.size()) {
    size_t end = dsn.find('&', start);
    if (end == std::string::npos) end = dsn.size();
    std::string kv = dsn.substr(start, end - start);
    if (!kv.empty() && kv.rfind("pool_", 0) != 0) {
      kept += kept.empty() ? "?" : "&";
      kept += kv;
    }
    start = end + 1;
  }
  return base + kept;
}

// The password of a connection string as written, also of one libpq cannot parse (its
// messages then quote parts of the string): the URL's user information after the first ':',
// raw and percent-decoded, and a keyword password= value.
std::vector<std::string> dsnPasswords(std::string_view dsn) {
  std::vector<std::string> out;
  if (size_t scheme = dsn.find("://"); scheme != std::string_view::npos) {
    size_t start = scheme + 3;
    size_t end = dsn.find_first_of("/?#", start);
    std::string_view authority =
        dsn.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (size_t colon = info.find(':'); colon != std::string_view::npos && colon + 1 < info.size()) {
        std::string_view raw = info.substr(colon + 1);
        out.emplace_back(raw);
        std::string decoded;
        for (size_t i = 0; i < raw.size(); ++i) {
          unsigned v = 0;
          if (raw[i] == '%' && i + 2 < raw.size() &&
              std::from_chars(raw.data() + i + 1, raw.data() + i + 3, v, 16).ptr == raw.data() + i + 3) {
            decoded += static_cast<char>(v);
            i += 2;
          } else {
            decoded += raw[i];
          }
        }
        if (decoded != raw) out.push_back(std::move(decoded));
      }
    }
  }
  for (size_t pos = dsn.find("password"); pos != std::string_view::npos; pos = dsn.find("password", pos + 1)) {
    size_t i = pos + 8;
    while (i < dsn.size() && dsn[i] == ' ') ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (i < dsn.size() && dsn[i] == ' ') ++i;
    size_t end = i;
    if (i < dsn.size() && dsn[i] == '\'') {
      end = dsn.find('\'', ++i);
      if (end == std::string_view::npos) end = dsn.size();
    } else {
      while (end < dsn.size() && dsn[end] != ' ' && dsn[end] != '&') ++end;
    }
    if (end > i) out.emplace_back(dsn.substr(i, end - i));
  }
  return out;
}

// The password of a connection string that is written wrongly, as a person meant it: in the
// URL form everything between the user's ':' and the last '@' (a '/', '?', '#' or '@' that
// should have been escaped ends libpq's authority early), in the keyword form a password=
// value up to the next " keyword=" (a blank that should have been quoted ends libpq's value
// early).
std::vector<std::string> intendedPasswords(std::string_view dsn) {
  std::vector<std::string> out;
  if (size_t scheme = dsn.find("://"); scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const size_t at = dsn.rfind('@');
    if (at != std::string_view::npos && at > start) {
      std::string_view info = dsn.substr(start, at - start);
      if (size_t colon = info.find(':'); colon != std::string_view::npos && colon + 1 < info.size())
        out.emplace_back(info.substr(colon + 1));
    }
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto keywordChar = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  // Where a " keyword=" starts at or after `from`, or the end.
  auto nextKeyword = [&](size_t from) {
    for (size_t i = from; i < dsn.size(); ++i) {
      if (!space(dsn[i])) continue;
      size_t k = i;
      while (k < dsn.size() && space(dsn[k])) ++k;
      const size_t name = k;
      while (k < dsn.size() && keywordChar(dsn[k])) ++k;
      if (k == name) continue;
      while (k < dsn.size() && space(dsn[k])) ++k;
      if (k < dsn.size() && dsn[k] == '=') return i;
    }
    return dsn.size();
  };
  const std::string lower = base::ToLowerASCII(dsn);
  for (size_t pos = lower.find("password"); pos != std::string::npos; pos = lower.find("password", pos + 1)) {
    size_t i = pos + 8;
    while (i < dsn.size() && space(dsn[i])) ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (i < dsn.size() && space(dsn[i])) ++i;
    const size_t end = nextKeyword(i);
    if (end > i) out.emplace_back(dsn.substr(i, end - i));
  }
  return out;
}

// The pieces libpq may quote on their own when it splits a wrongly written password: the
// password cut at every character that separates the parts of a connection string.
std::vector<std::string> passwordPieces(const std::vector<std::string>& passwords) {
  std::vector<std::string> out;
  for (const std::string& pw : passwords) {
    std::string piece;
    for (char c : pw + '/') {
      if (std::string_view("/?#@:='\"&, \t\\").find(c) == std::string_view::npos) {
        piece += c;
      } else if (!piece.empty()) {
        out.push_back(base::ToLowerASCII(piece));
        piece.clear();
      }
    }
  }
  return out;
}

// A client message about a connection string, with its password and URL credentials taken
// out: the password as written and as meant, and every quoted part of the message (libpq
// quotes the values it refuses) that holds a piece of it.
Error redactedDSNError(Error err, const std::string& dsn) {
  std::string msg = err.message();
  std::vector<std::string> passwords = dsnPasswords(dsn);
  for (auto& pw : intendedPasswords(dsn)) passwords.push_back(std::move(pw));
  for (const auto& pw : passwords) msg = base::RedactSecret(std::move(msg), pw);
  const std::vector<std::string> pieces = passwordPieces(passwords);
  std::string out;
  for (size_t pos = 0; pos < msg.size();) {
    const size_t open = msg.find('"', pos);
    const size_t close = open == std::string::npos ? std::string::npos : msg.find('"', open + 1);
    if (close == std::string::npos) {
      out.append(msg, pos, std::string::npos);
      break;
    }
    const std::string quoted = base::ToLowerASCII(std::string_view(msg).substr(open + 1, close - open - 1));
    const bool holdsPiece = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return quoted.find(piece) != std::string::npos;
    });
    out.append(msg, pos, open + 1 - pos);
    out += holdsPiece ? "[redacted]" : msg.substr(open + 1, close - open - 1);
    out += '"';
    pos = close + 1;
  }
  return Error(base::Redact(std::move(out)));
}

}  // namespace

Status CheckDSN(const std::string& dsn) {
  std::string d = libpqDSN(dsn);
  char* perr = nullptr;
  PQconninfoOption* opts = PQconninfoParse(d.c_str(), &perr);
  if (!opts) {
    std::string msg = perr ? perr : "invalid connection string";
    if (perr) PQfreemem(perr);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Fail(redactedDSNError(Error(msg), dsn));
  }
  PQconninfoFree(opts);
  return {};
}

// ---- parameters ----

Param Param::Float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return Param{std::string(buf, end), false};
}

Param Param::Time(const base::Time& t) { return Param{base::FormatRFC3339(t), false}; }

std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param Param::TextArray(const std::vector<std::string>& items) { return Param{ArrayLiteral(items), false}; }

Param Param::VectorArray(const std::vector<const std::vector<float>*>& vs, uint32_t elementType) {
  auto put32 = [](std::string& out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
  };
  const bool nulls = std::ranges::any_of(vs, [](const std::vector<float>* v) { return v->empty(); });
  std::string out;
  size_t size = 20;
  for (const auto* v : vs) size += 8 + 4 * v->size();
  out.reserve(size);
  put32(out, 1);                                  // dimensions
  put32(out, nulls ? 1 : 0);                      // has NULLs
  put32(out, elementType);
  put32(out, static_cast<uint32_t>(vs.size()));  // elements
  put32(out, 1);                                  // lower bound
  for (const auto* v : vs) {
    if (v->empty()) {
      put32(out, 0xFFFFFFFFu);  // NULL
      continue;
    }
    const Param element = Vector(*v);
    put32(out, static_cast<uint32_t>(element.value->size()));
    out += *element.value;
  }
  return Param{std::move(out), true};
}

Param Param::Vector(const std::vector<float>& v) {
  if (v.empty()) return Null();
  std::string out;
  out.resize(4 + 4 * v.size());
  uint16_t dim = htons(static_cast<uint16_t>(v.size()));
  std::memcpy(out.data(), &dim, 2);
  std::memset(out.data() + 2, 0, 2);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    bits = htonl(bits);
    std::memcpy(out.data() + 4 + 4 * i, &bits, 4);
  }
  return Param{std::move(out), true};
}

// ---- rows ----

std::string_view Rows::Text(int row, int col) const {
  return std::string_view(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

namespace {
Error badValue(const PGresult* r, int col, std::string_view what) {
  return Error(std::string("cannot read column ") + PQfname(r, col) + " as " + std::string(what));
}
}  // namespace

Result<int64_t> Rows::Int(int row, int col) const {
  auto t = Text(row, col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return Fail(badValue(res_.get(), col, "integer"));
  return v;
}

Result<double> Rows::Float(int row, int col) const {
  std::string t(Text(row, col));
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (t.empty() || *end) return Fail(badValue(res_.get(), col, "number"));
  return v;
}

Result<bool> Rows::Bool(int row, int col) const {
  auto t = Text(row, col);
  if (t == "t") return true;
  if (t == "f") return false;
  return Fail(badValue(res_.get(), col, "boolean"));
}

namespace {

// A timestamptz as the server prints it under DateStyle ISO. Connections set TimeZone UTC,
// so the offset is +00; a zone of old local mean time still prints its seconds
// ("+02:30:17"), which RFC 3339 has no place for: they are taken off here.
std::optional<base::Time> parseServerTimestamp(std::string_view text) {
  size_t sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 19) return std::nullopt;
  std::string_view offset = text.substr(sign + 1);
  int parts[3] = {0, 0, 0}, n = 0;
  for (size_t i = 0; i <= offset.size(); i += 3) {
    if (n == 3 || i + 2 > offset.size()) return std::nullopt;
    auto [p, ec] = std::from_chars(offset.data() + i, offset.data() + i + 2, parts[n]);
    if (ec != std::errc() || p != offset.data() + i + 2) return std::nullopt;
    ++n;
    if (i + 2 == offset.size()) break;
    if (offset[i + 2] != ':') return std::nullopt;
  }
  if (parts[1] > 59 || parts[2] > 59) return std::nullopt;
  auto local = base::ParseRFC3339(std::string(text.substr(0, sign)) + "Z");
  if (!local) return std::nullopt;
  const int direction = text[sign] == '-' ? -1 : 1;
  const auto east = std::chrono::hours(parts[0]) + std::chrono::minutes(parts[1]) + std::chrono::seconds(parts[2]);
  const int offsetMinutes =
      direction * static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(east).count());
  return base::Time(local->tp() - direction * std::chrono::duration_cast<std::chrono::microseconds>(east),
                    offsetMinutes);
}

}  // namespace

Result<base::Time> Rows::Time(int row, int col) const {
  auto t = parseServerTimestamp(Text(row, col));
  if (!t) return Fail(badValue(res_.get(), col, "timestamp"));
  return *t;
}

Result<std::vector<std::string>> Rows::TextArray(int row, int col) const {
  auto t = Text(row, col);
  std::vector<std::string> out;
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return Fail(badValue(res_.get(), col, "text array"));
  size_t i = 1, end = t.size() - 1;
  while (i < end) {
    std::string item;
    bool quoted = false;
    if (t[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && t[i] != '"') {
        if (t[i] == '\\' && i + 1 < end) ++i;
        item += t[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < end && t[i] != ',') item += t[i++];
    }
    if (!quoted && item == "NULL") item.clear();
    out.push_back(std::move(item));
    if (i < end && t[i] == ',') ++i;
  }
  return out;
}

Result<std::vector<float>> Rows::Vector(int row, int col) const {
  auto t = Text(row, col);
  std::vector<float> out;
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return Fail(badValue(res_.get(), col, "vector"));
  const char* p = t.data() + 1;
  const char* e = t.data() + t.size() - 1;
  while (p < e) {
    float f;
    auto [q, ec] = std::from_chars(p, e, f);
    if (ec != std::errc()) return Fail(badValue(res_.get(), col, "vector"));
    out.push_back(f);
    p = q;
    if (p < e && *p == ',') ++p;
  }
  return out;
}

int64_t Rows::Affected() const {
  const char* n = res_ ? PQcmdTuples(res_.get()) : "";
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

// ---- connections ----

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

Result<std::unique_ptr<Conn>> Conn::Connect(const base::Context& ctx, const std::string& dsn) {
  std::string d = libpqDSN(dsn);
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* vals[] = {d.c_str(), "UTF8", nullptr};
  PGconn* c = PQconnectStartParams(keys, vals, 1);
  if (!c) return Fail("out of memory");
  std::unique_ptr<Conn> conn(new Conn(c));
  if (PQstatus(c) == CONNECTION_BAD) return Fail(redactedDSNError(connError(c), dsn));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(redactedDSNError(connError(c), dsn));
    if (!waitSocket(c, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx)) return Fail(*ctx.Err());
    st = PQconnectPoll(c);
  }
  PQsetnonblocking(c, 1);
  // Server notices ("already exists, skipping" of guarded DDL) are not errors; drop them
  // instead of letting libpq print them on standard error.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  // Times are read in one form whatever the server, database, role or PGDATESTYLE/PGTZ
  // of the environment prefer.
  if (auto set = conn->ExecScript(ctx, "SET DateStyle = ISO; SET TimeZone = 'UTC'"); !set) return Fail(set.error());
  return conn;
}

Result<uint32_t> Conn::TypeOID(const base::Context& ctx, const std::string& name) {
  for (const auto& [n, oid] : typeOIDs_)
    if (n == name) return oid;
  auto rows = Exec(ctx, "SELECT to_regtype($1)::oid", {Param::Text(name)});
  if (!rows) return Wrapped("look up type " + name, rows.error());
  if (rows->Count() != 1 || rows->IsNull(0, 0)) return Fail("type " + name + " does not exist");
  auto oid = rows->Int(0, 0);
  if (!oid) return Wrapped("look up type " + name, oid.error());
  typeOIDs_.emplace_back(name, static_cast<uint32_t>(*oid));
  return static_cast<uint32_t>(*oid);
}

bool Conn::Broken() const { return PQstatus(conn_) != CONNECTION_OK; }
bool Conn::InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
bool Conn::TransactionFailed() const { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }

Status Conn::flushOut(const base::Context& ctx) {
  while (true) {
    int r = PQflush(conn_);
    if (r == 0) return {};
    if (r < 0) return Fail(connError(conn_));
    if (!waitSocket(conn_, POLLOUT | POLLIN, ctx)) return Fail(*ctx.Err());
    if (PQconsumeInput(conn_) == 0) return Fail(connError(conn_));
  }
}

// Waits until a result can be read without blocking. On context end it asks the server to
// cancel the statement once and keeps waiting for the (now quick) end of it.
Status Conn::waitReadable(const base::Context& ctx, bool& cancelled) {
  while (PQisBusy(conn_)) {
    if (!cancelled && ctx.Done()) {
      cancelled = true;
      if (PGcancel* cn = PQgetCancel(conn_)) {
        char err[256];
        PQcancel(cn, err, sizeof err);
        PQfreeCancel(cn);
      }
    }
    pollfd p{PQsocket(conn_), POLLIN, 0};
    poll(&p, 1, 50);
    if (PQconsumeInput(conn_) == 0) return Fail(connError(conn_));
  }
  return {};
}

// Reads every result of the current command; the first error wins.
Result<Rows> Conn::collect(const base::Context& ctx) {
  bool cancelled = false;
  std::optional<Error> err;
  Rows last;
  while (true) {
    if (auto st = waitReadable(ctx, cancelled); !st) return Fail(st.error());
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    auto status = PQresultStatus(r);
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!err) err = resultError(r, conn_);
      PQclear(r);
    } else {
      last = Rows(r);
    }
  }
  // A statement that finished before the cancel request reached it did its work: report it
  // as done. One that failed after the request reports why the caller stopped it.
  if (err) return Fail(cancelled && ctx.Err() ? *ctx.Err() : *err);
  return last;
}

namespace {

// The parameter arrays libpq takes. Text parameters travel as C strings, so a value holding
// NUL would reach the server cut short (an id "victim\0x" would address "victim"): such a
// statement is refused before anything is sent.
struct wireParams {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;

  static Result<wireParams> Of(const std::vector<Param>& params) {
    wireParams w;
    w.values.resize(params.size());
    w.lengths.resize(params.size());
    w.formats.resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (p.value && !p.binary && p.value->find('\0') != std::string::npos)
        return Fail(fmt::format("parameter ${} holds a NUL byte", i + 1));
      w.values[i] = p.value ? p.value->data() : nullptr;
      w.lengths[i] = p.value ? static_cast<int>(p.value->size()) : 0;
      w.formats[i] = p.binary ? 1 : 0;
    }
    return w;
  }
  int count() const { return static_cast<int>(values.size()); }
};

}  // namespace

Result<Rows> Conn::Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  if (ctx.Done()) return Fail(*ctx.Err());
  auto w = wireParams::Of(params);
  if (!w) return Fail(w.error());
  std::string q(sql);
  if (!PQsendQueryParams(conn_, q.c_str(), w->count(), nullptr, w->values.data(), w->lengths.data(), w->formats.data(),
                         0))
    return Fail(connError(conn_));
  if (auto st = flushOut(ctx); !st) return Fail(st.error());
  return collect(ctx);
}

Status Conn::ExecScript(const base::Context& ctx, std::string_view script) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string q(script);
  if (!PQsendQuery(conn_, q.c_str())) return Fail(connError(conn_));
  if (auto st = flushOut(ctx); !st) return Fail(st.error());
  auto r = collect(ctx);
  if (!r) return Fail(r.error());
  return {};
}

std::expected<std::vector<Rows>, Conn::PipelineError> Conn::Pipeline(const base::Context& ctx,
                                                                     const std::vector<Statement>& stmts) {
  auto fail = [](size_t i, Error e) { return std::unexpected(PipelineError{i, std::move(e)}); };
  if (ctx.Done()) return fail(0, *ctx.Err());
  if (stmts.empty()) return std::vector<Rows>{};
  // Every statement is checked before the first is sent: a refused one must not leave the
  // statements before it executed.
  std::vector<wireParams> wires;
  wires.reserve(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    auto w = wireParams::Of(stmts[i].params);
    if (!w) return fail(i, w.error());
    wires.push_back(std::move(*w));
  }
  if (!PQenterPipelineMode(conn_)) return fail(0, connError(conn_));
  struct Exit {
    PGconn* c;
    ~Exit() { PQexitPipelineMode(c); }
  } exit_guard{conn_};
  for (size_t i = 0; i < stmts.size(); ++i) {
    const wireParams& w = wires[i];
    if (!PQsendQueryParams(conn_, stmts[i].sql.c_str(), w.count(), nullptr, w.values.data(), w.lengths.data(),
                           w.formats.data(), 0))
      return fail(i, connError(conn_));
    // Keep the socket moving so a long batch never fills both buffers.
    if (PQflush(conn_) < 0) return fail(i, connError(conn_));
    PQconsumeInput(conn_);
  }
  if (!PQpipelineSync(conn_)) return fail(0, connError(conn_));
  if (auto st = flushOut(ctx); !st) return fail(0, st.error());

  std::vector<Rows> out;
  out.reserve(stmts.size());
  std::optional<PipelineError> first;
  bool cancelled = false;
  size_t idx = 0;
  while (true) {
    if (auto st = waitReadable(ctx, cancelled); !st) return fail(idx, st.error());
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      ++idx;  // end of one statement's results
      continue;
    }
    auto status = PQresultStatus(r);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (!first) first = PipelineError{idx, resultError(r, conn_)};
      PQclear(r);
    } else if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(r);
    } else {
      out.emplace_back(r);
    }
  }
  if (first) return cancelled && ctx.Err() ? fail(first->index, *ctx.Err()) : std::unexpected(*first);
  return out;
}

void LabelledPipeline::Add(Statement stmt, std::string_view what, const std::string* subject) {
  stmts_.push_back(std::move(stmt));
  labels_.push_back({what, subject});
}

void LabelledPipeline::reserve(size_t n) {
  stmts_.reserve(n);
  labels_.reserve(n);
}

base::Result<std::vector<Rows>> LabelledPipeline::Run(const base::Context& ctx, Conn& conn) const {
  auto rows = conn.Pipeline(ctx, stmts_);
  if (rows) return std::move(*rows);
  // A failure after the last statement (reading the pipeline's end) counts as the last one's.
  const size_t at = std::min(rows.error().index, labels_.empty() ? 0 : labels_.size() - 1);
  if (labels_.empty() || labels_[at].what.empty()) return base::Fail(rows.error().error);
  std::string label(labels_[at].what);
  if (labels_[at].subject) label += *labels_[at].subject;
  return base::Wrapped(label, rows.error().error);
}

// ---- pool ----

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ && slot_) pool_->release(std::move(slot_));
    pool_ = o.pool_;
    slot_ = std::move(o.slot_);
    o.pool_ = nullptr;
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && slot_) pool_->release(std::move(slot_));
}

Pool::Pool(PoolConfig cfg) : cfg_(std::move(cfg)), closer_([this] { closeExpired(); }) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
    closerWake_.notify_all();
  }
  std::call_once(closerJoined_, [this] {
    if (closer_.joinable()) closer_.join();
  });
}

void Pool::closeExpired() {
  using namespace std::chrono_literals;
  const base::Duration period = std::clamp<base::Duration>(std::min(cfg_.maxIdle, cfg_.maxLifetime) / 4, 10ms, 30s);
  std::unique_lock lock(mu_);
  while (!closed_) {
    closerWake_.wait_for(lock, period);
    if (closed_) break;
    const auto now = base::Clock::now();
    std::vector<std::unique_ptr<Lease::Slot>> expired;
    // The longest idle are at the front (a release appends, a borrow takes from the back).
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool tooIdle = now - (*it)->lastUsed > cfg_.maxIdle && open_ > cfg_.minConns;
      const bool tooOld = now - (*it)->created > cfg_.maxLifetime;
      if (!tooIdle && !tooOld) {
        ++it;
        continue;
      }
      expired.push_back(std::move(*it));
      it = idle_.erase(it);
      --open_;
    }
    if (expired.empty()) continue;
    cv_.notify_all();  // room for a new connection
    lock.unlock();
    expired.clear();  // closes them, away from the lock
    lock.lock();
  }
}

void Pool::release(std::unique_ptr<Lease::Slot> slot) {
  // A connection left inside a transaction (a caller gave up mid-way) is rolled back before
  // anyone else may use it; one that cannot be is dropped.
  if (!slot->conn->Broken() && slot->conn->InTransaction()) {
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    if (!slot->conn->ExecScript(ctx, "ROLLBACK")) slot.reset();
  }
  std::lock_guard lock(mu_);
  auto now = base::Clock::now();
  if (!slot || closed_ || slot->conn->Broken() || now - slot->created > cfg_.maxLifetime) {
    --open_;
  } else {
    slot->lastUsed = now;
    idle_.push_back(std::move(slot));
  }
  cv_.notify_one();
}

Result<Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail("closed pool");
    if (auto e = ctx.Err()) return Fail(*e);
    auto now = base::Clock::now();
    while (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      // Idle connections beyond the minimum are closed after the idle limit; every
      // connection is closed after its lifetime.
      bool idle_too_long = now - slot->lastUsed > cfg_.maxIdle && open_ > cfg_.minConns;
      bool stale = now - slot->created > cfg_.maxLifetime || idle_too_long || slot->conn->Broken();
      if (stale) {
        --open_;
        continue;
      }
      return Lease(this, std::move(slot));
    }
    if (open_ < cfg_.maxConns) {
      ++open_;
      lock.unlock();
      auto c = Conn::Connect(ctx, cfg_.dsn);
      lock.lock();
      if (!c) {
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      auto slot = std::make_unique<Lease::Slot>();
      slot->conn = std::move(*c);
      slot->created = slot->lastUsed = base::Clock::now();
      return Lease(this, std::move(slot));
    }
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Status Pool::Warm(const base::Context& ctx) {
  std::vector<Lease> held;
  for (int i = 0; i < cfg_.minConns; ++i) {
    auto l = Acquire(ctx);
    if (!l) return Fail(l.error());
    held.push_back(std::move(*l));
  }
  return {};
}

Status Pool::Ping(const base::Context& ctx) {
  auto r = Exec(ctx, "SELECT 1");
  if (!r) return Fail(r.error());
  return {};
}

Result<Rows> Pool::Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return (*lease)->Exec(ctx, sql, params);
}

// ---- transactions ----

Result<Tx> Tx::Begin(const base::Context& ctx, Pool& pool) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto r = (*lease)->Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  return Tx(std::move(*lease));
}

Status Tx::Commit(const base::Context& ctx) {
  open_ = false;
  auto r = lease_->Exec(ctx, "COMMIT");
  if (!r) {
    Rollback();
    return Fail(r.error());
  }
  // COMMIT of a transaction that already failed ends it with ROLLBACK and no error.
  if (r->CommandTag() == "ROLLBACK") return Fail("commit unexpectedly resulted in rollback");
  return {};
}

void Tx::Rollback() {
  // Sent on a fresh context: a caller that gave up must still leave no open transaction.
  if (lease_->Broken() || !lease_->InTransaction()) return;
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (void)lease_->ExecScript(ctx, "ROLLBACK");
}

Tx::~Tx() {
  if (open_) Rollback();
}

}  // namespace lorewell::repository::pg
