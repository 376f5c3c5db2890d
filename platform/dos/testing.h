// Switches for tests of the system's modules.
#pragma once

namespace dos::testing {

// Makes every Lock Linear Region fail, as on a host short of lockable memory.
void fail_every_lock(bool fail);

}  // namespace dos::testing
