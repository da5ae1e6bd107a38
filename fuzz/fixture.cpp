// A fixture file through the fixture page source (it reads the file on every call).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "source/fixture.h"

namespace {

// Writes each input to one per-process file, then runs both fetch calls of a new FixtureSource on
// it.
std::string tempFile() {
  const char* dir = std::getenv("TMPDIR");
  // The process id keeps parallel fuzzers apart: with TMPDIR unset or empty, process 4711 uses
  // /tmp/lorewell-fuzz-fixture-4711.json.
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/lorewell-fuzz-fixture-" + std::to_string(::getpid()) + ".json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorewell;
  static const std::string path = tempFile();
  // Mode "wb" truncates, so a shorter input keeps no tail of the previous one.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  source::FixtureSource src(path);
  model::Space space;
  space.SpaceKey = "DOC";
  (void)src.FetchPages(base::Background(), {}, std::nullopt);
  (void)src.FetchSelectivePages(base::Background(), space, base::Time::Now());
  return 0;
}
