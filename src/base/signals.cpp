/*
 * Blocks SIGINT and SIGTERM in the constructor, so that they stay pending until the thread run by
 * Start takes them; Stop ends that thread.
 */
#include "base/signals.h"

#include <pthread.h>

#include <cstdlib>
#include <ctime>

#include "base/log.h"

namespace lorewell::base {

SignalCanceller::SignalCanceller() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void SignalCanceller::Start(std::function<void()> cancel, std::string message) {
  thread_ = std::thread([this, cancel = std::move(cancel), message = std::move(message)] {
    // Woken now and then to see whether Stop was called.
    const timespec tick{0, 200'000'000};
    while (!stop_.load()) {
      siginfo_t info;
      const int sig = sigtimedwait(&set_, &info, &tick);
      if (sig <= 0) continue;
      // `exchange` returns the earlier signal, 0 for the first one; a SIGTERM after that exits
      // with 128 + 15 = 143.
      if (received_.exchange(sig) != 0) std::_Exit(128 + sig);
      log::Warn().Str("signal", sig == SIGINT ? "SIGINT" : "SIGTERM").Msg(message);
      cancel();
    }
  });
}

void SignalCanceller::Stop() {
  stop_.store(true);
  // Not joinable when Start never ran or the destructor repeats Stop.
  if (thread_.joinable()) thread_.join();
}

}  // namespace lorewell::base
