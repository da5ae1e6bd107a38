// Opens the repository at argv[1] and exits 0 on success; logs as JSON lines.
#include "base/log.h"
#include "repository/repo.h"

int main(int argc, char** argv) {
  using namespace lorewell;
  if (argc < 2) return 2;
  base::log::SetFormat(base::log::Format::JSON);
  auto repo = repository::NewPostgresRepo(base::WithTimeout(base::Background(), std::chrono::minutes(2)), argv[1]);
  if (!repo) {
    base::log::Error().Err(repo.error()).Msg("failed to connect to repository");
    return 1;
  }
  return 0;
}
