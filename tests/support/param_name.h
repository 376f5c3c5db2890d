// Names for the cases of a parameterised test, from what PrintTo says of each: a test
// name may hold letters, digits and '_' only, and ctest shows it on every line.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kolven::testing {

// "tcp:localhost:99999" gives tcp_localhost_99999, "/dev/null" dev_null: each run of
// other characters is one '_', none at the start; a trailing one is kept, so that
// "tcp:localhost:" and "tcp:localhost" stay two names.
struct PrintedName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::string name;
    bool gap = false;
    for (const char c : ::testing::PrintToString(info.param)) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        if (gap && !name.empty()) name += '_';
        name += c;
        gap = false;
      } else {
        gap = true;
      }
    }
    if (gap && !name.empty()) name += '_';
    return name.empty() ? "case" + std::to_string(info.index) : name;
  }
};

}  // namespace kolven::testing
