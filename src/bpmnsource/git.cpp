#include "bpmnsource/git.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "base/process.h"
#include "base/strings.h"

namespace lorewell::bpmnsource {

namespace {

using base::Fail;
using base::Result;

constexpr auto kCollectTimeout = std::chrono::seconds(30);

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Relative, without empty, "." or ".." segments, no trailing slash, no CR or LF.
bool cleanPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find_first_of("\r\n") != std::string_view::npos) return false;
  for (const std::string& seg : base::Split(path, "/"))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

constexpr std::string_view kGitFailed = "git command failed or output limit exceeded";

// What git wrote to standard error that a failure shows (its first lines).
constexpr size_t kStderrKept = 2048;

// "git command failed or output limit exceeded: <what happened>"; the detail is redacted, as
// git may echo a remote's URL with its credentials.
base::Error failure(std::string_view detail) {
  std::string oneLine;
  for (char c : detail) {
    if (c == '\n')
      oneLine += "; ";
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      oneLine += c;
  }
  return base::Error(std::string(kGitFailed) + ": " + base::Redact(std::move(oneLine)));
}

class Git {
 public:
  Git(const base::Context& ctx, std::string directory, int64_t limit)
      : ctx_(ctx), directory_(std::move(directory)), limit_(limit) {}

  // Standard output of `git --no-replace-objects -C <dir> <args...>`, at most limit bytes
  // (the byte budget unless given); input, when given, is written to its standard input.
  Result<std::string> Run(std::vector<std::string> args, std::string input = {}, int64_t limit = -1) const {
    if (limit < 0) limit = limit_;
    const std::string what = "git " + (args.empty() ? std::string() : args.front());
    base::Command cmd;
    cmd.argv = {"git", "--no-replace-objects", "-C", directory_};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.env = {{"GIT_NO_LAZY_FETCH", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
    cmd.stdinData = std::move(input);
    // One byte past the limit is enough to know that the output is too long.
    cmd.stdoutCap = static_cast<size_t>(limit) + 1;
    cmd.stderrCap = kStderrKept;
    auto res = base::RunProcess(ctx_, cmd);
    if (!res) return Fail(failure(what + ": " + res.error().message()));
    if (res->killed) {
      const auto why = ctx_.Err();
      return Fail(failure(what + ": " + (why ? why->message() : std::string("killed"))));
    }
    if (res->exitCode != 0) {
      std::string said(base::TrimSpace(res->err));
      if (said.empty()) said = res->termSignal ? "ended by signal " + std::to_string(res->termSignal) : "no message";
      return Fail(failure(what + " exited with status " + std::to_string(res->exitCode) + ": " + said));
    }
    cappedBuffer out(limit);
    if (res->outTruncated || !out.Write(res->out))
      return Fail(failure(what + ": output exceeds the limit of " + std::to_string(limit) + " bytes"));
    return out.take();
  }

 private:
  const base::Context& ctx_;
  std::string directory_;
  int64_t limit_;
};

// A *.bpmn file of the tree that passed the entry checks.
struct treeFile {
  std::string path;
  std::string object;  // the blob's id as ls-tree lists it
  int64_t size = 0;
};

// The next "<id> <type> <size>" header line of cat-file's output, checked against the file.
bool readHeader(std::string_view& out, const treeFile& f, int64_t& size) {
  size_t nl = out.find('\n');
  if (nl == std::string_view::npos) return false;
  std::vector<std::string> words = base::Split(out.substr(0, nl), " ");
  out.remove_prefix(nl + 1);
  if (words.size() != 3 || words[0] != f.object || words[1] != "blob") return false;
  auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), size);
  return ec == std::errc() && end == words[2].data() + words[2].size() && size >= 0;
}

// The sizes of the files' blobs, from one `cat-file --batch-check`.
base::Status readSizes(const Git& git, std::vector<treeFile>& files) {
  std::string ids;
  for (const auto& f : files) ids += f.object + "\n";
  auto out = git.Run({"cat-file", "--batch-check"}, ids);
  if (!out) return Fail(out.error());
  std::string_view rest = *out;
  for (auto& f : files)
    if (!readHeader(rest, f, f.size)) return Fail(std::string(kGitFailed));
  return base::Ok();
}

// The contents of the files' blobs, from one `cat-file --batch`: its output, which is exactly
// the headers and contents of these files (the caller has already held them to the budget),
// and each file's content within it.
struct blobContents {
  std::string output;
  std::vector<std::string_view> contents;  // one per file, in order, into output
};

Result<blobContents> readContents(const Git& git, const std::vector<treeFile>& files) {
  std::string ids;
  int64_t expected = 0;
  for (const auto& f : files) {
    ids += f.object + "\n";
    // "<id> blob <size>\n", the content, "\n"
    expected += static_cast<int64_t>(f.object.size() + std::to_string(f.size).size()) + 8 + f.size;
  }
  auto out = git.Run({"cat-file", "--batch"}, ids, expected);
  if (!out) return Fail(out.error());
  blobContents blobs{std::move(*out), {}};
  blobs.contents.reserve(files.size());
  std::string_view rest = blobs.output;
  for (const auto& f : files) {
    int64_t size = 0;
    if (!readHeader(rest, f, size) || size != f.size || rest.size() < static_cast<size_t>(size) + 1 ||
        rest[static_cast<size_t>(size)] != '\n')
      return Fail(std::string(kGitFailed));
    blobs.contents.push_back(rest.substr(0, static_cast<size_t>(size)));
    rest.remove_prefix(static_cast<size_t>(size) + 1);
  }
  return blobs;
}

}  // namespace

base::Status cappedBuffer::Write(std::string_view data) {
  if (static_cast<int64_t>(buf_.size()) + static_cast<int64_t>(data.size()) > limit_)
    return Fail("git output exceeds byte limit");
  buf_.append(data);
  return base::Ok();
}

Result<std::vector<Record>> CollectGit(const base::Context& ctx, const GitConfig& cfg) {
  auto allowed = principals(cfg.SourceID, cfg.Environment, cfg.SpaceKey, cfg.Principals);
  if (!allowed) return Fail(allowed.error());
  auto budget = limits(cfg.MaxBytes, cfg.MaxRecords);
  if (!budget) return Fail(budget.error());
  if (cfg.Directory.empty() || (cfg.Commit.size() != 40 && cfg.Commit.size() != 64))
    return Fail("existing repository and full immutable commit hash required");
  if (!isHex(cfg.Commit)) return Fail("invalid commit hash");
  const std::string commit = base::ToLowerASCII(cfg.Commit);

  const base::Context gitCtx = base::WithTimeout(ctx, kCollectTimeout);
  const Git git(gitCtx, cfg.Directory, budget->bytes);

  auto resolved = git.Run({"rev-parse", "--verify", commit + "^{commit}"});
  if (!resolved) return Fail(resolved.error());
  if (base::TrimSpace(*resolved) != commit) return Fail("commit did not resolve exactly");

  // --full-tree: run inside a subdirectory of a working tree, ls-tree would list that
  // subdirectory only, relative to it, while show reads paths from the top of the tree.
  auto tree = git.Run({"ls-tree", "--full-tree", "-r", "-z", commit});
  if (!tree) return Fail(tree.error());

  // The entries are checked first and the files read afterwards with two git processes in
  // all, instead of one `show` per file (a process start per definition was the larger part
  // of a collection). The failures come in the order of the entries all the same: those of the
  // entry checks stop the walk and are reported after the files before them, and sizes are
  // held to the budget before any content is read.
  std::vector<treeFile> files;
  std::optional<base::Error> entryFailure;
  std::string_view rest = *tree;
  while (!rest.empty() && !entryFailure) {
    size_t nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (entry.empty()) continue;

    size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) {
      entryFailure = base::Error("invalid git tree entry");
      break;
    }
    std::string_view head = entry.substr(0, tab);
    std::string path(entry.substr(tab + 1));
    if (!path.ends_with(".bpmn")) continue;

    std::vector<std::string> words = base::Split(head, " ");
    if (words.size() != 3 || (words[0] != "100644" && words[0] != "100755") || words[1] != "blob" || words[2].empty())
      entryFailure = base::Error("BPMN git entry is not regular file");
    else if (!cleanPath(path))
      entryFailure = base::Error("invalid git path");
    else if (static_cast<int64_t>(files.size()) >= budget->records)
      entryFailure = base::Error("git record limit exceeded");
    else if (!isHex(words[2]))
      entryFailure = failure("git ls-tree listed an object id that is not hexadecimal");
    else
      files.push_back({std::move(path), std::move(words[2])});
  }

  // What one `show` per file would have met: a file longer than the budget fails as its
  // command, the running total as the corpus.
  std::optional<base::Error> sizeFailure;
  if (!files.empty()) {
    if (auto st = readSizes(git, files); !st) return Fail(st.error());
    int64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].size > budget->bytes)
        sizeFailure = failure(files[i].path + " (" + std::to_string(files[i].size) +
                              " bytes) exceeds the byte limit of " + std::to_string(budget->bytes));
      else if ((total += files[i].size) > budget->bytes)
        sizeFailure = base::Error("git corpus byte limit exceeded");
      if (sizeFailure) {
        files.resize(i);
        break;
      }
    }
  }

  std::vector<Record> records;
  if (!files.empty()) {
    auto blobs = readContents(git, files);
    if (!blobs) return Fail(blobs.error());
    records.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      treeFile& f = files[i];
      auto rec = snapshot("git", cfg.SourceID, cfg.Environment, cfg.SpaceKey, commit + ":" + f.path, *allowed,
                          blobs->contents[i]);
      if (!rec) return Fail(rec.error());
      rec->GitCommit = commit;
      rec->Title = f.path.substr(f.path.rfind('/') + 1);
      rec->GitPath = std::move(f.path);
      records.push_back(std::move(*rec));
    }
  }
  if (sizeFailure) return Fail(*sizeFailure);
  if (entryFailure) return Fail(*entryFailure);
  return records;
}

}  // namespace lorewell::bpmnsource
