// The benchmarks' database connection; see benchdb.h.
#include "benchdb.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace lorewell::bench {

// Converts to a floating-point count, so fractions survive: 1500 microseconds give 1.5.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Fail(const std::string& what) {
  std::cerr << program_invocation_short_name << ": " << what << "\n";
  std::exit(2);
}

int EnvInt(const char* name, int fallback) {
  const char* s = std::getenv(name);
  // atoi gives 0 for text that does not start with a number, so "abc", "0" and "-3" all lead to
  // the fallback, as an unset variable does. "12x" is read as 12.
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : fallback;
}

BenchDb::BenchDb(const std::string& url) : c_(PQconnectdb(url.c_str())) {
  if (PQstatus(c_) != CONNECTION_OK) Fail(PQerrorMessage(c_));
  // By default libpq prints server notices to standard error; the empty handler keeps them out of
  // the benchmark output.
  PQsetNoticeProcessor(
      c_, [](void*, const char*) {}, nullptr);
}

BenchDb::~BenchDb() { PQfinish(c_); }

void BenchDb::exec(const std::string& sql) {
  PGresult* r = PQexec(c_, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  // Copied before PQclear, which frees the message along with the result.
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) Fail(sql + ": " + err);
}

std::string BenchDb::value(const std::string& sql, int column) {
  PGresult* r = PQexec(c_, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, column) : "";
  PQclear(r);
  return v;
}

std::vector<double> BenchDb::column(const std::string& sql, const std::string& vec, const std::string* text) {
  // The vector goes in binary format and needs its explicit length, since it may contain zero
  // bytes. The text goes in text format, where libpq ignores the length and reads to the
  // terminator.
  const char* values[] = {vec.data(), text ? text->c_str() : nullptr};
  int lengths[] = {static_cast<int>(vec.size()), 0};
  int formats[] = {1, 0};
  PGresult* r = PQexecParams(c_, sql.c_str(), text ? 2 : 1, nullptr, values, lengths, formats, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    Fail(sql + ": " + err);
  }
  std::vector<double> out;
  for (int i = 0; i < PQntuples(r); ++i) out.push_back(std::atof(PQgetvalue(r, i, 0)));
  PQclear(r);
  return out;
}

void BenchDb::copy(const std::string& sql, const std::string& data) {
  PGresult* r = PQexec(c_, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!ok) Fail(sql + ": COPY did not start");
  // Sent in pieces of at most 1 MB, as libpq takes the length as an int. Pieces may end in the
  // middle of a row.
  for (size_t i = 0; i < data.size(); i += 1 << 20) {
    size_t n = std::min(data.size() - i, size_t(1) << 20);
    if (PQputCopyData(c_, data.data() + i, static_cast<int>(n)) != 1) Fail(sql + ": COPY failed");
  }
  if (PQputCopyEnd(c_, nullptr) != 1) Fail(sql + ": COPY failed");
  // The outcome of the COPY, including rejected rows, arrives here. Results must be read until
  // null before the connection accepts another command.
  while ((r = PQgetResult(c_))) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(sql + ": " + PQresultErrorMessage(r));
    PQclear(r);
  }
}

}  // namespace lorewell::bench
