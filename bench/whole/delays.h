// Delays through the whole program, line to screen and key to line, as a median and a
// 99th percentile: what the whole-program benches share.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/session.h"

namespace kolven::bench {

struct Spread {
  double median = 0;
  double p99 = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline double delay_micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Waits until `fd` gives one byte; true if it came within a second.
inline bool one_byte(int fd) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (got.empty() && std::chrono::steady_clock::now() < end) kolven::testing::read_some(fd, got, 100);
  return !got.empty();
}

// One byte from the far end until it is on the screen, `rounds` times (fewer if one is
// lost).
inline Spread line_to_screen(kolven::testing::Pty& line, int console, int rounds) {
  std::vector<double> d;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    kolven::testing::write_all(line.master.get(), "L");
    if (!one_byte(console)) break;
    d.push_back(delay_micros(std::chrono::steady_clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return spread(d);
}

// One key typed until it is on the line, `rounds` times; the echo is read between.
inline Spread key_to_line(kolven::testing::Session& s, kolven::testing::Pty& line, int rounds) {
  std::vector<double> d;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    s.type("k");
    if (!one_byte(line.master.get())) break;
    d.push_back(delay_micros(std::chrono::steady_clock::now() - t0));
    s.settle(1);  // the echo
  }
  return spread(d);
}

}  // namespace kolven::bench
