// Getting back the number of a pseudo-terminal that was closed, as the next new terminal
// of anybody on the machine would: the system gives the lowest free number.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/session.h"

namespace kolven::testing {

inline int pty_number(std::string_view slave) {
  constexpr std::string_view dir = "/dev/pts/";
  if (!slave.starts_with(dir)) return -1;
  int n = 0;
  for (const char c : slave.substr(dir.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A new pty whose slave is `slave` again, or one with an empty slave when another
// process holds that number (other tests run at the same time): the caller then cannot
// show the reuse, and says so rather than fail. Lower free numbers are held meanwhile.
inline Pty reuse_pty_number(const std::string& slave, std::chrono::milliseconds patience = std::chrono::seconds(2)) {
  const int wanted = pty_number(slave);
  std::vector<Pty> lower;
  const auto end = std::chrono::steady_clock::now() + patience;
  while (wanted >= 0 && lower.size() < 64 && std::chrono::steady_clock::now() < end) {
    Pty p = Pty::open_new();
    const int got = pty_number(p.slave);
    if (got < 0) break;
    if (got == wanted) return p;
    if (got < wanted) {
      lower.push_back(std::move(p));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not free yet, or taken
    }
  }
  return {};
}

}  // namespace kolven::testing
