// SIGINT and SIGTERM as both programs take them: the first cancels, a second ends the
// process at once. Each case runs in a child process, since the canceller blocks the signals
// of the process that makes it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/signals.h"

namespace lorewell::base {
namespace {

// Forks a child that makes a canceller and reports on `report`, one byte per event: 'r' once
// it takes the signals, 'c' when its cancel function ran, then the number of the signal
// Received() names. It never stops by itself, like a program stuck in a step that ignores its
// context.
pid_t stuckChild(int report) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  SignalCanceller signals;
  std::atomic<bool> cancelled{false};
  signals.Start([&] { cancelled = true; }, "signal received");
  (void)!write(report, "r", 1);
  while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const char events[2] = {'c', static_cast<char>(signals.Received())};
  (void)!write(report, events, 2);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(SignalCanceller, TheFirstSignalCancelsAndASecondEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = stuckChild(report[1]);
    ASSERT_GT(pid, 0);
    close(report[1]);
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');
    kill(pid, sig);
    char events[2] = {0, 0};
    ASSERT_EQ(read(report[0], events, 2), 2);
    EXPECT_EQ(events[0], 'c');
    EXPECT_EQ(events[1], sig);
    // Still running: the first signal only cancelled. The second ends it as the shell
    // reports a killed process.
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, sig);
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "a second signal did not end the process";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    close(report[0]);
  }
}

}  // namespace
}  // namespace lorewell::base
