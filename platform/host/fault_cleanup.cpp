#include "platform/host/fault_cleanup.h"

#include <climits>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace host {

namespace {

// A slot is filled while free and only then marked in use, and marked free before it is
// reused: a handler that interrupts the main flow sees either a whole entry or none.
enum SlotState : int { free_slot, in_use };

struct Slot {
  std::atomic<int> state{free_slot};
  pid_t owner = 0;
  std::array<char, PATH_MAX> path{};
  std::array<char, PATH_MAX> link_target{};  // empty: any file
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots' state");

std::array<Slot, fault_cleanup_slots> slots;

bool copy_into(std::array<char, PATH_MAX>& into, const std::string& text) {
  if (text.size() >= into.size()) return false;
  std::memcpy(into.data(), text.c_str(), text.size() + 1);
  return true;
}

// Only the same bytes as `target`, with no terminating NUL from readlink.
bool links_to(const char* path, const char* target) noexcept {
  std::array<char, PATH_MAX> found;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by readlink
  const ssize_t n = ::readlink(path, found.data(), found.size());
  if (n < 0 || static_cast<std::size_t>(n) >= found.size()) return false;
  const auto length = static_cast<std::size_t>(n);
  return std::strlen(target) == length && std::memcmp(found.data(), target, length) == 0;
}

}  // namespace

bool remove_at_fault(const std::string& path, const std::string& link_target) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != free_slot) continue;
    if (!copy_into(slot.path, path) || !copy_into(slot.link_target, link_target)) return false;
    slot.owner = ::getpid();
    slot.state.store(in_use, std::memory_order_release);
    return true;
  }
  return false;
}

void keep_at_fault(const std::string& path) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == in_use && path == slot.path.data()) {
      slot.state.store(free_slot, std::memory_order_release);
      return;
    }
  }
}

void remove_files_at_fault() noexcept {
  const pid_t self = ::getpid();
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != in_use || slot.owner != self) continue;
    const char* target = slot.link_target.data();
    if (*target != '\0' && !links_to(slot.path.data(), target)) continue;
    (void)::unlink(slot.path.data());
    slot.state.store(free_slot, std::memory_order_release);
  }
}

}  // namespace host
