#pragma once
// Scratch files for tests: a temporary directory removed with its object, a file read whole, a
// file written with its folders, and a Git checkout of its own driven by the real git program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"

namespace lorewell::testing {

// A temporary directory, removed with the object.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorewell-rel-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
  std::string path;
};

// The whole file, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A Git checkout in a temporary directory, untouched by the user's and the system's git
// configuration; Commit() records the working tree and returns the full hash.
class GitRepo {
 public:
  explicit GitRepo(const std::string& objectFormat = "sha1") {
    Git({"init", "-q", "--object-format=" + objectFormat, "."});
  }
  // Runs git in the checkout; its trimmed output. A failing git fails the calling test.
  std::string Git(std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"git", "-C", dir_.path};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.env = {{"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.com"},
               {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.com"},
               {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto r = base::RunProcess(base::Background(), cmd);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
    return r ? std::string(base::TrimSpace(r->out)) : "";
  }
  // Writes a file at `rel` below the checkout, creating its folders.
  void Write(const std::string& rel, const std::string& content) { WriteFile(dir_ / rel, content); }
  // Stages everything and commits (also when nothing changed).
  std::string Commit(const std::string& message = "defs") {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", message});
    return Git({"rev-parse", "HEAD"});
  }
  const std::string& dir() const { return dir_.path; }

 private:
  TempDir dir_;
};

}  // namespace lorewell::testing
