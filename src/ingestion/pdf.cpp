#include "ingestion/pdf.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "base/unicode.h"
#include "ingestion/document.h"

namespace lorewell::ingestion {

namespace {

// The child's reply on its pipe: one tag byte, then the payload. The child does no more than
// call the extractor and write, so that it touches none of this process's lazily built state
// after the fork.
constexpr char kReplyPages = 'P';  // each page's text as a 4-byte length and the bytes
constexpr char kReplyError = 'E';  // the document could not be opened; the extractor's message

base::Error unreadable(std::string_view detail) {
  return base::Error::WithCause(ErrUnreadableDocument.message() + ": " + std::string(detail), ErrUnreadableDocument);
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

// The last message the extractor reported; it also keeps those messages off standard error.
void rememberMessage(const std::string& msg, void* closure) { *static_cast<std::string*>(closure) = msg; }

// Runs in the child: opens the document, extracts every page and writes the reply.
[[noreturn]] void extractInChild(std::string_view data, int fd) {
  try {
    std::string lastMessage;
    poppler::set_debug_error_function(rememberMessage, &lastMessage);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    if (!doc || doc->is_locked()) {
      std::string msg = !doc ? (lastMessage.empty() ? "cannot read the document" : lastMessage)
                             : "the document is encrypted";
      _exit(writeAll(fd, std::string(1, kReplyError) + msg) ? 0 : 3);
    }
    std::string reply(1, kReplyPages);
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8;
      try {
        utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      } catch (...) {
        continue;
      }
      const uint32_t n = static_cast<uint32_t>(utf8.size());
      reply.append(reinterpret_cast<const char*>(&n), sizeof n);
      reply.append(utf8.data(), utf8.size());
    }
    _exit(writeAll(fd, reply) ? 0 : 3);
  } catch (...) {
    _exit(2);
  }
}

}  // namespace

base::Result<std::string> parsePDF(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return base::Fail(unreadable("open pdf: file is too large"));

  int fds[2];
  if (::pipe(fds) != 0) return base::Fail(fmt::format("start pdf reader: pipe: {}", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(fmt::format("start pdf reader: fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    extractInChild(data, fds[1]);
  }
  ::close(fds[1]);

  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reply.empty();
  if (!clean) return base::Fail(unreadable("malformed pdf"));
  if (reply.front() == kReplyError) return base::Fail(unreadable("open pdf: " + reply.substr(1)));

  if (reply.front() != kReplyPages) return base::Fail(unreadable("malformed pdf"));
  std::string joined;
  for (std::string_view rest = std::string_view(reply).substr(1); !rest.empty();) {
    uint32_t n = 0;
    if (rest.size() < sizeof n) return base::Fail(unreadable("malformed pdf"));
    std::memcpy(&n, rest.data(), sizeof n);
    rest.remove_prefix(sizeof n);
    if (rest.size() < n) return base::Fail(unreadable("malformed pdf"));
    std::string_view page = base::TrimUnicodeSpace(rest.substr(0, n));
    rest.remove_prefix(n);
    if (page.empty()) continue;
    joined.append(page);
    joined += "\n\n";
  }
  std::string text(base::TrimUnicodeSpace(joined));
  if (!isReadableText(text)) return base::Fail(unreadable("pdf has no extractable text layer (scanned or encrypted?)"));
  return text;
}

}  // namespace lorewell::ingestion
