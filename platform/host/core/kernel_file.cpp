#include "platform/host/core/kernel_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/host/core/descriptor.h"

namespace host {

std::optional<std::string> read_kernel_file(const std::string& path) {
  const Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), chunk.data(), chunk.size()); });
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace host
