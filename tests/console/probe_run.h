// Runs the console probe as the session of a pseudo-terminal that the test holds, its
// standard error in a file; standard input and output on the terminal or elsewhere.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/session.h"

namespace console_test {

using kolven::testing::Input;
using kolven::testing::Output;

// The console probe under a pseudo-terminal, given its arguments.
class ProbeRun : public kolven::testing::Session {
 public:
  // No port: start-up's port hint stays out of the probe's error output.
  explicit ProbeRun(std::vector<std::string> args, Input in = Input::terminal, Output out = Output::terminal,
                    std::vector<std::string> env = {})
      : Session(kolven::testing::Launch{CONSOLE_PROBE, std::move(args), with_no_port(std::move(env)), in, out}) {}

 private:
  static std::vector<std::string> with_no_port(std::vector<std::string> env) {
    env.insert(env.begin(), "KOLVEN_COM1=");
    return env;
  }
};

inline bool same_settings(const termios& a, const termios& b) { return kolven::testing::same_settings(a, b); }

// Bytes as the probe prints them: two hex digits and a space each.
inline std::string hex(std::string_view bytes) {
  std::string s;
  constexpr std::string_view digits = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    s += digits[b >> 4];
    s += digits[b & 0x0F];
    s += ' ';
  }
  return s;
}

}  // namespace console_test
