// lorewell-bench-run: runs a command and writes what it cost to a report file, one
// key=value line: wall_ms, user_ms, sys_ms, maxrss_kb (peak resident memory of the child,
// from wait4's rusage) and exit (the exit status, or 128 + the signal that ended it).
// Standard input and output pass through; the wrapper exits with the child's status.
//
//   lorewell-bench-run REPORT -- PROGRAM ARGS...

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fputs("usage: lorewell-bench-run REPORT -- PROGRAM ARGS...\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("lorewell-bench-run: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    std::perror("lorewell-bench-run: exec");
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("lorewell-bench-run: wait");
      return 1;
    }
  }
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto ms = [](const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; };
  FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror("lorewell-bench-run: report");
    return 1;
  }
  std::fprintf(out, "wall_ms=%lld user_ms=%lld sys_ms=%lld maxrss_kb=%ld exit=%d\n",
               static_cast<long long>(wall.count()), ms(ru.ru_utime), ms(ru.ru_stime), ru.ru_maxrss, code);
  std::fclose(out);
  return code;
}
