#pragma once
// What the database benchmarks share: a libpq connection whose every failure ends the program
// (exit status 2, the program's name and the server's message on standard error), and the
// reading of their size settings and clocks.

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

namespace lorewell::bench {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d);

// Ends the program with status 2 after printing `what`.
[[noreturn]] void Fail(const std::string& what);

// The positive integer in the environment variable, else `fallback`.
int EnvInt(const char* name, int fallback);

class BenchDb {
 public:
  explicit BenchDb(const std::string& url);
  ~BenchDb();
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;

  void exec(const std::string& sql);
  // The value in the first row, "" when there is none.
  std::string value(const std::string& sql, int column = 0);
  // The first column of every row as a number; the parameters are a vector in its binary wire
  // form and, when given, a text.
  std::vector<double> column(const std::string& sql, const std::string& vec, const std::string* text = nullptr);
  // COPY … FROM STDIN with `data` in the format the statement names.
  void copy(const std::string& sql, const std::string& data);

 private:
  PGconn* c_;
};

}  // namespace lorewell::bench
