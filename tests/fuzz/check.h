// What the fuzz targets share: a check that ends the run with a message, so that the
// fuzzer keeps the input, and a reader of the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// (clang 14 has no std::source_location over libstdc++ 12: the builtins behind it.)
inline void check(bool holds, const char* what, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

// The input read front to back; past its end every read gives 0, so that any input is
// a whole run.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return empty() ? 0 : bytes_[at_++]; }
  std::uint16_t word() {
    const auto low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8U);
  }
  // Up to `most` bytes of the input as they come.
  std::span<const std::uint8_t> take(std::size_t most) {
    const std::size_t left = empty() ? 0 : bytes_.size() - at_;
    const std::size_t n = most < left ? most : left;
    const auto piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }
  std::span<const std::uint8_t> rest() { return take(bytes_.size()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
