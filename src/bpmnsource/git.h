#pragma once
// Collection from one exact commit of a local Git checkout: every *.bpmn file of the commit's
// tree, one Record each, in the order git lists the tree. The git program is run read-only
// as a child process (no shell); nothing is cloned, fetched or written. All or nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bpmnsource/record.h"

namespace lorewell::bpmnsource {

struct GitConfig {
  std::string SourceID;
  std::string Environment;
  std::string SpaceKey;
  std::vector<std::string> Principals;
  std::string Directory;  // an existing working tree or repository
  std::string Commit;     // full hash: 40 (SHA-1) or 64 (SHA-256) hex digits, any case
  int64_t MaxBytes = 0;   // 0: the default budget
  int MaxRecords = 0;     // 0: the default budget
};

// The whole collection runs under a 30-second deadline; a git still running then is killed.
base::Result<std::vector<Record>> CollectGit(const base::Context& ctx, const GitConfig& cfg);

// The standard-output buffer of one git command: an addition that would make the content
// longer than the limit adds nothing and fails.
class cappedBuffer {
 public:
  explicit cappedBuffer(int64_t limit) : limit_(limit) {}
  base::Status Write(std::string_view data);
  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
  int64_t limit_;
};

}  // namespace lorewell::bpmnsource
