// Protected-mode host services on Linux's flat address space: vectors live in the
// board's table, segment bases are 0, and locking is mlock of the touched pages.
#include "dpmi.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/pc/board.h"
#include "testing.h"

const unsigned short dpmi_interrupt_safe_ds = pc::data_selector;

namespace {

bool locks_fail = false;

constexpr bool valid_vector(int vector) { return vector >= 0 && vector < 256; }

struct PageSpan {
  void* start;
  std::size_t length;
};

// Straight to the kernel: sanitizer run-times replace mlock with a no-op that always
// succeeds, which would hide a failed lock.
int lock_pages(const PageSpan& span) { return syscall(SYS_mlock, span.start, span.length) == 0 ? 0 : -1; }
int unlock_pages(const PageSpan& span) { return syscall(SYS_munlock, span.start, span.length) == 0 ? 0 : -1; }

PageSpan pages_of(const dpmi_mem_region& region) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = region.address & ~(page - 1);
  const std::uintptr_t end = (region.address + region.size + page - 1) & ~(page - 1);
  return {reinterpret_cast<void*>(first), end - first};
}

}  // namespace

void dos::testing::fail_every_lock(bool fail) { locks_fail = fail; }

int dpmi_get_pm_vector(int vector, dpmi_pm_vector* record) {
  if (!valid_vector(vector) || record == nullptr) return -1;
  const pc::Vector v = pc::board().vector(static_cast<unsigned>(vector));
  record->pm_selector = v.selector;
  record->pm_offset = v.offset;
  return 0;
}

int dpmi_set_pm_vector(int vector, const dpmi_pm_vector* record) {
  if (!valid_vector(vector) || record == nullptr) return -1;
  pc::board().set_vector(static_cast<unsigned>(vector), {record->pm_selector, record->pm_offset});
  return 0;
}

int dpmi_get_segment_base(unsigned short selector, unsigned long* base) {
  if (base == nullptr || (selector != pc::code_selector && selector != pc::data_selector)) return -1;
  *base = 0;
  return 0;
}

int dpmi_lock_region(const dpmi_mem_region* region) {
  if (region == nullptr || locks_fail) return -1;
  if (region->size == 0) return 0;
  const PageSpan span = pages_of(*region);
  return lock_pages(span);
}

int dpmi_unlock_region(const dpmi_mem_region* region) {
  if (region == nullptr) return -1;
  if (region->size == 0) return 0;
  const PageSpan span = pages_of(*region);
  return unlock_pages(span);
}

unsigned short dpmi_code_selector() { return pc::code_selector; }

unsigned short dpmi_data_selector() { return pc::data_selector; }
