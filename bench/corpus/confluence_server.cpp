// lorewell-bench-confluence: serves the synthetic wiki of the benchmark through the loopback
// Confluence stand-in of the tests, on 127.0.0.1 and a free port, until SIGINT or SIGTERM.
// The first line on standard output tells where it listens and what it holds:
//
//   url=http://127.0.0.1:40123 spaces=OPS,PAY,ARCH pages=2000 bytes=10012345 largest_space=OPS largest_space_bytes=5004321
//
// Two signals change the wiki while it runs, each confirmed by a line on standard output:
//   SIGUSR1  edits one paragraph of one page (a page of the largest space with several
//            paragraphs): new version, modified now                  -> "edited page=ID"
//   SIGUSR2  changes the read restrictions of every 10th listed page, as an administrator
//            does, without a new version                              -> "restricted pages=N"
//
// At the end it reports on standard error how many requests it answered and how many of
// them it refused (a refused request means the indexer sent something Confluence would not
// accept).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/strings.h"
#include "support/fake_confluence.h"
#include "wiki.h"

namespace {

constexpr const char* kUsage =
    "usage: lorewell-bench-confluence [--pages N] [--bytes B] [--spaces K] [--seed S] [--token T] [--delay-ms D]\n"
    "Serves a synthetic wiki (default 2000 pages, 10000000 storage-format bytes, 3 spaces) over\n"
    "the Confluence REST API until interrupted; T is the bearer token it expects.\n";

// Every tenth page (by id) carries two files, a CSV table and a Markdown note, the same for
// the same page on every call.
std::vector<lorewell::testing::FakeConfluenceAttachment> attachmentsOf(const lorewell::bench::WikiPage& p) {
  if (std::strtoull(p.id.c_str(), nullptr, 10) % 10 != 0) return {};
  std::string csv = "account,branch,balance,status\n";
  std::string md = "# Notes for " + p.title + "\n\n";
  for (int i = 0; i < 60; ++i) {
    csv += "40817810" + p.id + std::to_string(i) + ",branch " + std::to_string(i % 7) + "," +
           std::to_string((i * 7919 + p.id.size()) % 100000) + (i % 3 ? ",open\n" : ",closed\n");
    if (i % 10 == 0) md += "## Section " + std::to_string(i / 10) + "\n\n";
    md += "Item " + std::to_string(i) + " of page " + p.id + " describes the settlement step and its limits.\n";
  }
  return {{.id = "att" + p.id + "1", .title = "accounts.csv", .mediaType = "text/csv", .version = 1, .data = csv},
          {.id = "att" + p.id + "2", .title = "notes.md", .mediaType = "text/markdown", .version = 1, .data = md}};
}

lorewell::testing::FakeConfluencePage fakePage(const lorewell::bench::WikiPage& p) {
  lorewell::testing::FakeConfluencePage fp;
  fp.id = p.id;
  fp.space = p.space;
  fp.title = p.title;
  fp.body = p.body;
  fp.version = p.version;
  fp.when = p.when;
  fp.ancestors = p.ancestors;
  fp.users = p.users;
  fp.groups = p.groups;
  fp.listed = p.listed;
  fp.attachments = attachmentsOf(p);
  return fp;
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// SIGUSR1: one paragraph of one page changes.
std::string editOnePage(lorewell::bench::Wiki& wiki, lorewell::testing::FakeConfluence& confluence) {
  for (auto& p : wiki.pages) {
    if (!p.listed || p.space != wiki.spaces.front()) continue;
    const size_t first = p.body.find("<p>");
    if (first == std::string::npos || p.body.find("<p>", first + 3) == std::string::npos) continue;
    p.body.insert(first + 3, "Правка для замера: этот абзац изменён. ");
    ++p.version;
    p.when = nowRFC3339();
    confluence.UpdatePage(fakePage(p));
    return p.id;
  }
  return "";
}

// SIGUSR2: every 10th listed page gets another reader group (or loses the one it got).
size_t restrictPages(lorewell::bench::Wiki& wiki, lorewell::testing::FakeConfluence& confluence) {
  size_t n = 0, i = 0;
  for (auto& p : wiki.pages) {
    if (!p.listed || i++ % 10 != 0) continue;
    if (!p.groups.empty() && p.groups.back() == "bench-auditors")
      p.groups.pop_back();
    else
      p.groups.push_back("bench-auditors");
    confluence.UpdatePage(fakePage(p));
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  lorewell::bench::WikiOptions opts;
  std::string token = "bench-token";
  long delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--pages")
      opts.pages = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--bytes")
      opts.bytes = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--spaces")
      opts.spaces = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--seed")
      opts.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--token")
      token = v;
    else if (a == "--delay-ms")
      delayMs = std::strtol(v.c_str(), nullptr, 10);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (opts.pages == 0 || opts.spaces == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Block the signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lorewell::bench::Wiki wiki = lorewell::bench::GenerateWiki(opts);
  size_t total = 0, listed = 0, largest = 0, files = 0;
  std::string largestKey;
  for (const auto& key : wiki.spaces) {
    const size_t n = lorewell::bench::SpaceBytes(wiki, key);
    total += n;
    if (n > largest) largest = n, largestKey = key;
  }

  lorewell::testing::FakeConfluence confluence(token);
  confluence.SetPageSize(100);  // the most a listing request asks for
  confluence.SetDelay(std::chrono::milliseconds(delayMs));
  // Answers go out uncompressed, as from a Confluence behind a proxy that drops the client's
  // Accept-Encoding: httplib would otherwise brotli-compress every listing at brotli's top
  // quality, about a second per 100 pages, which no real server spends. The request object is
  // the server's own (not const), so the header can be dropped before the handler runs.
  confluence.server().set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const auto& p : wiki.pages) {
    listed += p.listed;
    auto page = fakePage(p);
    if (p.listed) files += page.attachments.size();
    confluence.AddPage(std::move(page));
  }
  confluence.Start();
  std::printf("url=%s spaces=%s pages=%zu bytes=%zu largest_space=%s largest_space_bytes=%zu attachments=%zu\n",
              confluence.URL().c_str(), lorewell::base::Join(wiki.spaces, ",").c_str(), listed, total,
              largestKey.c_str(), largest, files);
  std::fflush(stdout);

  int sig = 0;
  for (;;) {
    sigwait(&stop, &sig);
    if (sig == SIGUSR1)
      std::printf("edited page=%s\n", editOnePage(wiki, confluence).c_str());
    else if (sig == SIGUSR2)
      std::printf("restricted pages=%zu\n", restrictPages(wiki, confluence));
    else
      break;
    std::fflush(stdout);
  }
  confluence.Stop();
  const auto problems = confluence.Problems();
  std::fprintf(stderr, "lorewell-bench-confluence: %zu requests, %zu refused\n", confluence.Requests().size(),
               problems.size());
  for (const auto& p : problems) std::fprintf(stderr, "  refused: %s\n", p.c_str());
  return 0;
}
