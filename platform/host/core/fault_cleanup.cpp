#include "platform/host/core/fault_cleanup.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

// A slot is filled while free and only then marked in use, and marked free before it is
// reused: a handler that interrupts the main flow sees either a whole entry or none.
enum SlotState : int { free_slot, in_use };

// Every field's empty value is zero, so that the table (72 KiB) lies in zero-filled
// memory and costs no page until a slot is used.
struct Slot {
  std::atomic<int> state{free_slot};
  pid_t owner = 0;
  MadeAs kind = MadeAs::file;
  int fd_plus_one = 0;  // the descriptor kept open on the file, plus one; 0 for none
  std::array<char, PATH_MAX> path{};
  std::array<char, PATH_MAX> made{};
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots' state");

std::array<Slot, fault_cleanup_slots> slots;

bool copy_into(std::array<char, PATH_MAX>& into, const std::string& text) {
  if (text.size() >= into.size()) return false;
  std::memcpy(into.data(), text.c_str(), text.size() + 1);
  return true;
}

bool same_text(const char* found, std::size_t length, const char* made) noexcept {
  return std::strlen(made) == length && std::memcmp(found, made, length) == 0;
}

// Only the same bytes as `target`, with no terminating NUL from readlink.
bool links_to(const char* path, const char* target) noexcept {
  std::array<char, PATH_MAX> found;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by readlink
  const ssize_t n = ::readlink(path, found.data(), found.size());
  if (n < 0 || static_cast<std::size_t>(n) >= found.size()) return false;
  return same_text(found.data(), static_cast<std::size_t>(n), target);
}

// Whether the regular file open on `fd` holds exactly `contents`, read from its start.
bool reads_as(int fd, const char* contents) noexcept {
  std::array<char, PATH_MAX> found;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by pread
  std::size_t length = 0;
  while (length < found.size()) {
    const ssize_t n = ::pread(fd, found.data() + length, found.size() - length, static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  return same_text(found.data(), length, contents);
}

// Through the descriptor kept open on the file made: `path` must still name that file.
bool kept_file_holds(int fd, const char* path, const char* contents) noexcept {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path, &named) != 0) return false;
  if (!S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
  return reads_as(fd, contents);
}

// Opened without following a link and without blocking: a FIFO put in its place must
// not hold the process up.
bool holds(const char* path, const char* contents) noexcept {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  const bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && reads_as(fd, contents);
  ::close(fd);
  return whole;
}

// Digits written backwards into `end`'s left, without the allocator: for a fault handler.
char* decimal_before(char* end, unsigned long long value) noexcept {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// "DEV:INO" into `into`, which holds 42 characters and a NUL.
constexpr std::size_t identity_size = 44;
const char* identity_text(std::array<char, identity_size>& into, dev_t dev, ino_t ino) noexcept {
  char* end = into.data() + into.size() - 1;
  *end = '\0';
  char* start = decimal_before(end, ino);
  *--start = ':';
  return decimal_before(start, dev);
}

// A socket's file holds nothing to compare: its identity is.
bool is_socket(const char* path, const char* identity) noexcept {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  std::array<char, identity_size> found;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled from its end
  return std::strcmp(identity_text(found, st.st_dev, st.st_ino), identity) == 0;
}

}  // namespace

std::string socket_identity(dev_t dev, ino_t ino) {
  std::array<char, identity_size> text{};
  return identity_text(text, dev, ino);
}

bool still_as_made(const char* path, MadeAs kind, const char* made, int fd) noexcept {
  if (kind == MadeAs::link) return links_to(path, made);
  if (kind == MadeAs::socket) return is_socket(path, made);
  return fd >= 0 ? kept_file_holds(fd, path, made) : holds(path, made);
}

bool note_for_fault_removal(const std::string& path, MadeAs kind, const std::string& made, int fd) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != free_slot) continue;
    if (!copy_into(slot.path, path) || !copy_into(slot.made, made)) return false;
    slot.kind = kind;
    slot.fd_plus_one = fd < 0 ? 0 : fd + 1;
    slot.owner = ::getpid();
    slot.state.store(in_use, std::memory_order_release);
    return true;
  }
  return false;
}

void forget_fault_removal(const std::string& path) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == in_use && path == slot.path.data()) {
      slot.state.store(free_slot, std::memory_order_release);
      return;
    }
  }
}

SignalsHeld::SignalsHeld() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void remove_files_at_fault() noexcept {
  const pid_t self = ::getpid();
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != in_use || slot.owner != self) continue;
    if (!still_as_made(slot.path.data(), slot.kind, slot.made.data(), slot.fd_plus_one - 1)) continue;
    (void)::unlink(slot.path.data());
    slot.state.store(free_slot, std::memory_order_release);
  }
}

}  // namespace host
