// lire_clavier under a pseudo-terminal: the key test, ordinary and extended keys.
#include <gtest/gtest.h>

#include "support/session.h"

namespace {

TEST(LireClavier, EmptyTestLeavesOutputsAloneAndKeysCarryTheirFlag) {
  kolven::testing::Session probe(KEYBOARD_PROBE, {"KOLVEN_COM1="});  // no port: the keyboard alone
  ASSERT_TRUE(probe.wait_for("none 3f 7\r\n")) << "no key: both outputs unchanged; " << probe.output();
  probe.type("-");
  ASSERT_TRUE(probe.wait_for("key 2d 0\r\n")) << probe.output();
  probe.type("\x1bx");  // Alt+X
  ASSERT_TRUE(probe.wait_for("key 2d 1\r\n")) << probe.output();
  probe.type("\xe0");  // only 0 marks an extended key
  ASSERT_TRUE(probe.wait_for("key e0 0\r\n")) << probe.output();
  EXPECT_EQ(probe.wait_exit(), 0);
}

}  // namespace
