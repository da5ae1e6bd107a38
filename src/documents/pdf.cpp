#include "documents/pdf.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "base/duration.h"
#include "base/unicode.h"
#include "documents/text_internal.h"

namespace lorewell::documents {

namespace {

// The child's reply on its pipe: one tag byte, then the payload. The child does no more than
// call the extractor and write, so that it touches none of this process's lazily built state
// after the fork.
constexpr char kReplyPages = 'P';  // each page's number, its text's length (4 bytes each) and the text
constexpr char kReplyError = 'E';  // the document could not be opened; the extractor's message

base::Error unreadable(std::string_view detail) {
  return base::Error::WithCause(ErrUnreadableDocument.message() + ": " + std::string(detail), ErrUnreadableDocument);
}

std::string byteSize(size_t n) {
  constexpr size_t kMiB = 1 << 20;
  return n % kMiB == 0 ? fmt::format("{} MB", n / kMiB) : fmt::format("{} bytes", n);
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The address space this process holds now, in bytes; 0 when it cannot be told.
size_t addressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long pages = 0;
  const bool ok = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!ok || pageSize <= 0) return 0;
  return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

// The last message the extractor reported; it also keeps those messages off standard error.
void rememberMessage(const std::string& msg, void* closure) { *static_cast<std::string*>(closure) = msg; }

// Runs in the child, first thing after the fork: caps the address space at what the child
// inherited plus the allowance, writes no core file, and sends its standard output and error
// (where the extractor prints, out of memory for one) to /dev/null so that nothing of it
// mixes into this program's log stream. (A build with AddressSanitizer is out of the cap's
// reach: its allocator works inside address space reserved at start.)
void confineChild(size_t inherited, size_t allowance) {
  if (inherited > 0 && allowance > 0) {
    rlim_t cap = inherited > RLIM_INFINITY - allowance ? RLIM_INFINITY - 1 : static_cast<rlim_t>(inherited + allowance);
    struct rlimit old {};
    if (::getrlimit(RLIMIT_AS, &old) == 0 && old.rlim_max != RLIM_INFINITY && old.rlim_max < cap) cap = old.rlim_max;
    struct rlimit rl {
      cap, cap
    };
    ::setrlimit(RLIMIT_AS, &rl);
  }
  struct rlimit core {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &core);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    if (devnull > STDERR_FILENO) ::close(devnull);
  }
}

// Runs in the child: opens the document, extracts every page and writes each page's text as
// soon as it has it, so that the reader's cap applies to the text while it is being made.
[[noreturn]] void extractInChild(std::string_view data, int fd) {
  try {
    std::string lastMessage;
    poppler::set_debug_error_function(rememberMessage, &lastMessage);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    if (!doc || doc->is_locked()) {
      std::string msg =
          !doc ? (lastMessage.empty() ? "cannot read the document" : lastMessage) : "the document is encrypted";
      _exit(writeAll(fd, std::string(1, kReplyError) + msg) ? 0 : 3);
    }
    if (!writeAll(fd, std::string_view(&kReplyPages, 1))) _exit(3);
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8;
      try {
        utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      } catch (const std::bad_alloc&) {
        throw;  // out of memory ends the document, not just the page
      } catch (...) {
        continue;
      }
      if (utf8.empty()) continue;
      const uint32_t number = static_cast<uint32_t>(i) + 1;
      const uint32_t n = static_cast<uint32_t>(utf8.size());
      std::string record(reinterpret_cast<const char*>(&number), sizeof number);
      record.append(reinterpret_cast<const char*>(&n), sizeof n);
      record.append(utf8.data(), utf8.size());
      if (!writeAll(fd, record)) _exit(3);
    }
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

// How reading the child's reply ended.
enum class ReplyEnd { Complete, TimedOut, TooLarge, Failed };

// Reads the reply until the child closes its end, the deadline passes or the reply grows past
// `cap` bytes.
ReplyEnd readReply(int fd, std::chrono::steady_clock::time_point deadline, size_t cap, std::string& reply) {
  char buf[65536];
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return ReplyEnd::TimedOut;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ReplyEnd::Failed;
    }
    if (rc == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReplyEnd::Failed;
    }
    if (n == 0) return ReplyEnd::Complete;
    if (reply.size() + static_cast<size_t>(n) > cap) return ReplyEnd::TooLarge;
    reply.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the child to end until the deadline, then kills it; returns its wait status and
// whether it had to be killed.
std::pair<int, bool> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return {status, false};
    if (got < 0 && errno != EINTR) return {0, false};
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {status, true};
}

}  // namespace

base::Result<std::vector<PDFPage>> parsePDFPages(std::string_view data, const PDFReaderLimits& limits) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return base::Fail(unreadable("open pdf: file is too large"));

  const size_t inherited = addressSpaceInUse();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("start pdf reader: pipe: {}", std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(fmt::format("start pdf reader: fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    confineChild(inherited, limits.memoryBytes);
    extractInChild(data, fds[1]);
  }
  ::close(fds[1]);

  std::string reply;
  // The tag byte comes on top of the text.
  const size_t cap = limits.maxTextBytes > SIZE_MAX - 1 ? SIZE_MAX : limits.maxTextBytes + 1;
  const ReplyEnd end = readReply(fds[0], deadline, cap, reply);
  if (end != ReplyEnd::Complete) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  const auto [status, killed] = reap(pid, deadline);

  const auto timedOut = [&] {
    return unreadable("malformed pdf: text extraction did not finish within " +
                      base::FormatDuration(std::chrono::duration_cast<base::Duration>(limits.timeout)));
  };
  switch (end) {
    case ReplyEnd::TooLarge:
      return base::Fail(base::Error::WithCause(
          ErrDocumentTooLarge.message() + ": pdf text exceeds " + byteSize(limits.maxTextBytes), ErrDocumentTooLarge));
    case ReplyEnd::TimedOut:
      return base::Fail(timedOut());
    case ReplyEnd::Failed:
      return base::Fail(unreadable("malformed pdf"));
    case ReplyEnd::Complete:
      // The reply ended but the child lingered past the deadline.
      if (killed) return base::Fail(timedOut());
      break;
  }
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reply.empty();
  if (!clean) return base::Fail(unreadable("malformed pdf"));
  if (reply.front() == kReplyError) return base::Fail(unreadable("open pdf: " + reply.substr(1)));

  if (reply.front() != kReplyPages) return base::Fail(unreadable("malformed pdf"));
  std::vector<PDFPage> pages;
  std::string joined;
  for (std::string_view rest = std::string_view(reply).substr(1); !rest.empty();) {
    uint32_t number = 0, n = 0;
    if (rest.size() < sizeof number + sizeof n) return base::Fail(unreadable("malformed pdf"));
    std::memcpy(&number, rest.data(), sizeof number);
    std::memcpy(&n, rest.data() + sizeof number, sizeof n);
    rest.remove_prefix(sizeof number + sizeof n);
    if (rest.size() < n) return base::Fail(unreadable("malformed pdf"));
    std::string_view page = base::TrimUnicodeSpace(rest.substr(0, n));
    rest.remove_prefix(n);
    if (page.empty()) continue;
    joined.append(page);
    joined += "\n\n";
    pages.push_back({static_cast<int>(number), std::string(page)});
  }
  if (!isReadableText(base::TrimUnicodeSpace(joined)))
    return base::Fail(unreadable("pdf has no extractable text layer (scanned or encrypted?)"));
  return pages;
}

base::Result<std::string> parsePDF(std::string_view data) { return parsePDF(data, PDFReaderLimits{}); }

base::Result<std::string> parsePDF(std::string_view data, const PDFReaderLimits& limits) {
  auto pages = parsePDFPages(data, limits);
  if (!pages) return base::Fail(pages.error());
  std::string joined;
  for (const auto& page : *pages) {
    if (!joined.empty()) joined += "\n\n";
    joined += page.text;
  }
  return joined;
}

}  // namespace lorewell::documents
