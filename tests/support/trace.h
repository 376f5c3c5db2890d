// Traces as --log-format hex lays them out, written by the tests for replay:FILE, and
// read back into what each direction carried.
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolven::testing {

// A stamp `us` microseconds after 2026-12-24T10:00:00 (within the day).
inline std::string trace_stamp(std::int64_t us) {
  const std::int64_t s = us / 1'000'000;
  char text[40];
  std::snprintf(text, sizeof text, "2026-12-24T%02lld:%02lld:%02lld.%06lld ", static_cast<long long>(10 + s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(us % 1'000'000));
  return text;
}

// One row: `direction` '<' or '>' and 1 to 16 bytes, padded and shown as ASCII.
inline std::string trace_row(std::int64_t us, char direction, std::string_view bytes) {
  std::string hex;
  std::string ascii;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x ", b);
    hex += pair;
    ascii += b >= 0x20 && b <= 0x7E ? c : '.';
  }
  hex.resize(16 * 3, ' ');
  return trace_stamp(us) + direction + " " + hex + " " + ascii + "\n";
}

inline std::string trace_note(std::int64_t us, std::string_view text) {
  return trace_stamp(us) + "! " + std::string(text) + "\n";
}

// What a trace carried, as runs of one direction: the rows of a run joined, whatever
// their stamps and however they were split. Notes are left out.
inline std::vector<std::pair<char, std::string>> trace_runs(const std::string& trace) {
  static const std::regex row("^[0-9-]{10}T[0-9:.]{15} ([<>]) ((?:[0-9a-f]{2} )+) *.*$");
  std::vector<std::pair<char, std::string>> runs;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const char direction = m[1].str()[0];
    std::string bytes;
    const std::string hex = m[2].str();
    for (std::size_t at = 0; at + 2 <= hex.size(); at += 3) {
      bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    if (runs.empty() || runs.back().first != direction) runs.emplace_back(direction, "");
    runs.back().second += bytes;
  }
  return runs;
}

}  // namespace kolven::testing
