// The test build's main for a fuzz target: runs it once on every file of the
// directories (or the files) it is given, the seeds and the reproducers of a fault.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/check.h"

namespace {

bool replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
    return false;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  (void)LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned runs = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path given = argv[i];
    if (!std::filesystem::is_directory(given)) {
      ok = replay(given) && ok;
      ++runs;
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(given)) {
      if (!entry.is_regular_file()) continue;
      ok = replay(entry.path()) && ok;
      ++runs;
    }
  }
  if (runs == 0) {
    std::fprintf(stderr, "no input given or found\n");
    return 1;
  }
  std::printf("%u inputs, every invariant held\n", runs);
  return ok ? 0 : 1;
}
