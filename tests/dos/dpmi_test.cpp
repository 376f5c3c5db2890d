#include <gtest/gtest.h>

#include "pc/fixture.h"
#include "platform/dos/include/dpmi.h"
#include "platform/dos/testing.h"

namespace pc::testing {
namespace {

void some_handler() {}

class DpmiTest : public BoardTest {
 protected:
  void TearDown() override {
    dos::testing::fail_every_lock(false);
    BoardTest::TearDown();
  }
};

TEST_F(DpmiTest, VectorRoundTripAndRestore) {
  dpmi_pm_vector saved{};
  dpmi_get_pm_vector(0x0C, &saved);
  EXPECT_EQ(saved.pm_selector, dpmi_code_selector());
  EXPECT_NE(saved.pm_offset, 0UL) << "IRQ vectors start with the host's default handler";

  dpmi_pm_vector mine{};
  mine.pm_offset = reinterpret_cast<unsigned long>(&some_handler);
  mine.pm_selector = dpmi_code_selector();
  dpmi_set_pm_vector(0x0C, &mine);
  dpmi_pm_vector now{};
  dpmi_get_pm_vector(0x0C, &now);
  EXPECT_EQ(now.pm_offset, mine.pm_offset);
  EXPECT_EQ(now.pm_selector, mine.pm_selector);

  dpmi_set_pm_vector(0x0C, &saved);
  dpmi_get_pm_vector(0x0C, &now);
  EXPECT_EQ(now.pm_offset, saved.pm_offset);
}

TEST_F(DpmiTest, SegmentsAreFlatAndTheSafeSelectorIsTheDataSelector) {
  for (const unsigned short selector : {dpmi_code_selector(), dpmi_data_selector()}) {
    unsigned long base = 1;
    EXPECT_EQ(dpmi_get_segment_base(selector, &base), 0);
    EXPECT_EQ(base, 0UL);
  }
  EXPECT_EQ(dpmi_interrupt_safe_ds, dpmi_data_selector());
}

TEST_F(DpmiTest, LockingRealMemorySucceedsAndUnmappedMemoryFails) {
  static unsigned char object[32768];
  const dpmi_mem_region real{0, sizeof object, reinterpret_cast<unsigned long>(object)};
  EXPECT_EQ(dpmi_lock_region(&real), 0);
  EXPECT_EQ(dpmi_unlock_region(&real), 0);

  // The first page is never mapped.
  const dpmi_mem_region unmapped{0, 16, 0};
  EXPECT_EQ(dpmi_lock_region(&unmapped), -1);

  dos::testing::fail_every_lock(true);
  EXPECT_EQ(dpmi_lock_region(&real), -1);
}

}  // namespace
}  // namespace pc::testing
