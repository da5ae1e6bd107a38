// lorewell-bench-bpmn: writes the synthetic BPMN repository of the benchmark into a directory
// (which scripts/bench then commits with git), and prints how many files and bytes it wrote.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bpmn.h"

namespace {

constexpr const char* kUsage =
    "usage: lorewell-bench-bpmn --out DIR [--count N] [--seed S]\n"
    "Writes N synthetic BPMN definitions (default 500) below DIR.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  size_t count = 500;
  unsigned long seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Apart from the help flags, each option needs a value, so an argument in last place is an
    // error and ends with status 2.
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // Advances i past the value, so the loop continues at the next option.
    std::string v = argv[++i];
    if (a == "--out")
      out = v;
    else if (a == "--count")
      count = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--seed")
      seed = std::strtoul(v.c_str(), nullptr, 10);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // strtoul gives 0 for text that is not a number, so "--count abc" is caught here together with a
  // missing --out.
  if (out.empty() || count == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  size_t bytes = 0;
  for (const auto& f : lorewell::bench::GenerateBPMN(count, static_cast<uint32_t>(seed))) {
    const std::filesystem::path path = std::filesystem::path(out) / f.path;
    // Existing directories are no error, so this can run for each file although many share a
    // domain directory.
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line ends unchanged, so the byte total matches the files. The temporary
    // stream closes at the end of the statement.
    std::ofstream(path, std::ios::binary) << f.xml;
    bytes += f.xml.size();
  }
  std::printf("files=%zu bytes=%zu\n", count, bytes);
  return 0;
}
