/*
 * Runs a child process with all three standard streams piped, feeding and draining them from one
 * thread. RunProcess resolves the program through LookPath, builds the environment and argument
 * arrays, spawns the child and then polls until the parent's pipe ends are all closed, the context
 * ends or poll fails. Only then is the child reaped, so its exit status comes after its output.
 * Pipe closes whatever descriptors are still open on each return path.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lorewell::base {

std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view p(path);
  size_t start = 0;
  // The <= admits an empty last entry: for "/bin:" (size 5) the second round starts at 5 and
  // yields ".", then start becomes 6 and ends the loop.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string_view::npos) end = p.size();
    // An empty entry is the current directory.
    const std::string_view dir = end > start ? p.substr(start, end - start) : std::string_view(".");
    std::string cand = std::string(dir) + "/" + name;
    struct stat st {};
    // Searchable directories pass X_OK too, hence the regular-file test.
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Owns both descriptors; -1 marks a closed end, so closeEnd can be repeated and the destructor
// never closes a number twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Fail("run process: empty command");
  auto exe = LookPath(cmd.argv[0]);
  if (!exe) return Fail("exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH");

  // Environment: the current one, minus unset entries, with the additions.
  std::map<std::string, std::string> envmap;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal precedes the additions, so a name in both unsetEnv and env ends up set.
  for (const auto& k : cmd.unsetEnv) envmap.erase(k);
  for (const auto& [k, v] : cmd.env) envmap[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : envmap) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete, since its growth would move the strings.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  // O_CLOEXEC keeps the original descriptors out of the program; dup2 copies lack the flag. An
  // inherited write end of its own input would keep the child from seeing end of file.
  if (pipe2(in.fd, O_CLOEXEC) || pipe2(out.fd, O_CLOEXEC) || pipe2(err.fd, O_CLOEXEC))
    return Fail(std::string("run process: pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  if (cmd.dir) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("exec: \"" + cmd.argv[0] + "\": " + std::strerror(rc));
  // While the parent held a write end of out or err, reading them would never reach end of file.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  ProcessResult res;
  size_t written = 0;
  // Non-blocking input keeps a large write from stalling the loop while the child waits for its
  // output to be read.
  if (cmd.stdinData.empty())
    in.closeEnd(1);
  else
    fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    if (ctx.Done()) {
      kill(pid, SIGKILL);
      res.killed = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) {
      idx_out = n;
      fds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      idx_err = n;
      fds[n++] = {err.fd[0], POLLIN, 0};
    }
    if (in.fd[1] >= 0) {
      idx_in = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    // At most 100 ms pass before the context is checked again. The added 1 makes up for
    // truncation: 0.4 ms left waits 1 ms instead of spinning at 0.
    int wait_ms = 100;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      if (ms < wait_ms) wait_ms = static_cast<int>(ms);
    }
    int pr = poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    auto drain = [&](int idx, Pipe& p, std::string& dst, size_t cap, bool& trunc) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(p.fd[0], buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
        p.closeEnd(0);
        return;
      }
      // With cap 10, 8 bytes held and 5 read, room is 3: three are kept and trunc is set.
      size_t room = dst.size() < cap ? cap - dst.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(r));
      dst.append(buf, take);
      if (take < static_cast<size_t>(r)) trunc = true;
    };
    drain(idx_out, out, res.out, cmd.stdoutCap, res.outTruncated);
    drain(idx_err, err, res.err, cmd.stderrCap, res.errTruncated);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in.fd[1], cmd.stdinData.data() + written, cmd.stdinData.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.closeEnd(1);
      if (written >= cmd.stdinData.size()) in.closeEnd(1);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.termSignal = WTERMSIG(status);
  }
  return res;
}

}  // namespace lorewell::base
