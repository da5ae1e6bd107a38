#pragma once
// SIGINT and SIGTERM turned into a cancellation, the same way in both programs: a thread of
// its own takes them (sigtimedwait), so that cancelling needs no async-signal-safe code. The
// first signal logs `message` and calls the cancel function; a second one ends the program at
// once with 128 + its number, as the shell reports a killed process.

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace lorewell::base {

class SignalCanceller {
 public:
  // Blocks the signals in the calling thread and every thread started after it: construct it
  // first in main, before any thread exists.
  SignalCanceller();
  ~SignalCanceller() { Stop(); }
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // Starts taking the signals; `message` is the warning the first one logs.
  void Start(std::function<void()> cancel, std::string message);
  // Stops taking them; a signal that comes later stays pending until the program ends.
  void Stop();
  // The first signal received, 0 when none.
  int Received() const { return received_.load(); }

 private:
  sigset_t set_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
};

}  // namespace lorewell::base
