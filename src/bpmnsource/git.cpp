#include "bpmnsource/git.h"

#include <chrono>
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

class Git {
 public:
  Git(const base::Context& ctx, std::string directory, int64_t limit)
      : ctx_(ctx), directory_(std::move(directory)), limit_(limit) {}

  // Standard output of `git --no-replace-objects -C <dir> <args...>`.
  Result<std::string> Run(std::vector<std::string> args) const {
    base::Command cmd;
    cmd.argv = {"git", "--no-replace-objects", "-C", directory_};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.env = {{"GIT_NO_LAZY_FETCH", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
    // One byte past the limit is enough to know that the output is too long.
    cmd.stdout_cap = static_cast<size_t>(limit_) + 1;
    cmd.stderr_cap = 0;
    auto res = base::RunProcess(ctx_, cmd);
    if (!res || res->killed || res->exit_code != 0) return Fail("git command failed or output limit exceeded");
    cappedBuffer out(limit_);
    if (res->out_truncated || !out.Write(res->out)) return Fail("git command failed or output limit exceeded");
    return out.take();
  }

 private:
  const base::Context& ctx_;
  std::string directory_;
  int64_t limit_;
};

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

  std::vector<Record> records;
  int64_t total = 0;
  std::string_view rest = *tree;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (entry.empty()) continue;

    size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) return Fail("invalid git tree entry");
    std::string_view head = entry.substr(0, tab);
    std::string path(entry.substr(tab + 1));
    if (!path.ends_with(".bpmn")) continue;

    std::vector<std::string> words = base::Split(head, " ");
    if (words.size() != 3 || (words[0] != "100644" && words[0] != "100755") || words[1] != "blob" ||
        words[2].empty())
      return Fail("BPMN git entry is not regular file");
    if (!cleanPath(path)) return Fail("invalid git path");
    if (static_cast<int64_t>(records.size()) >= budget->records) return Fail("git record limit exceeded");

    auto content = git.Run({"show", commit + ":" + path});
    if (!content) return Fail(content.error());
    total += static_cast<int64_t>(content->size());
    if (total > budget->bytes) return Fail("git corpus byte limit exceeded");

    auto rec = snapshot("git", cfg.SourceID, cfg.Environment, cfg.SpaceKey, commit + ":" + path, *allowed, *content);
    if (!rec) return Fail(rec.error());
    rec->GitCommit = commit;
    rec->Title = path.substr(path.rfind('/') + 1);
    rec->GitPath = std::move(path);
    records.push_back(std::move(*rec));
  }
  return records;
}

}  // namespace lorewell::bpmnsource
