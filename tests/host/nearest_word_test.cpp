// The one rule for "did you mean": the word a slip was most likely typed for.
#include "platform/host/core/nearest_word.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 6> words = {"tcp", "pty", "unix", "rfc2217", "loopback", "--exit-after"};

TEST(NearestWord, IsOneSlipFromAShortWordAndTwoFromALongOne) {
  struct Case {
    std::string typed;
    std::string meant;  // "" for none
  };
  for (const Case& c : {
           Case{"tpc", "tcp"},         // a swap of neighbours is one slip
           Case{"TCP", "tcp"},         // letter case is none
           Case{"tcp", "tcp"},         // the word itself
           Case{"tc", "tcp"},          // a letter missing
           Case{"tcpp", "tcp"},        // one too many
           Case{"tpx", ""},            // two slips in a short word
           Case{"uxni", ""},           // two swaps are two slips
           Case{"rcf227", "rfc2217"},  // two in a long one
           Case{"rcf22", ""},          // three
           Case{"lopbak", "loopback"}, Case{"--exit-afer", "--exit-after"}, Case{"pyt", "pty"}, Case{"", ""},
           Case{std::string(10000, 't'), ""},  // turned down without a table of its size
       }) {
    EXPECT_EQ(std::string(host::nearest_word(c.typed, words).value_or("")), c.meant) << c.typed.substr(0, 20);
  }
}

TEST(NearestWord, TheNearestOfTwoCloseWordsWins) {
  constexpr std::array<std::string_view, 2> close = {"pty", "ptyx"};
  EXPECT_EQ(host::nearest_word("ptyx", close), "ptyx");
  EXPECT_EQ(host::nearest_word("pt", close), "pty");
}

}  // namespace
