// The small files through which the kernel answers (/proc, /sys): read whole, at once.
#pragma once

#include <optional>
#include <string>

namespace host {

// What the file at `path` holds, read to its end (a file of /proc reports no size: it
// is read until a read gives nothing); nothing when it cannot be opened or read.
std::optional<std::string> read_kernel_file(const std::string& path);

}  // namespace host
