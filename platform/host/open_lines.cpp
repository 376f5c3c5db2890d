/*
 * Keeps a process-wide list of host lines with their COM numbers and picks from it the descriptors
 * an idle wait should poll. Entries are bare pointers, so a line must be removed before it is
 * destroyed.
 */
#include "platform/host/open_lines.h"

#include "platform/host/fd_line.h"
#include "platform/pc/immortal.h"

namespace host::open_lines {

namespace {

struct OpenLine {
  unsigned com;
  const FdLine* line;
};

// Never destroyed: the lines close in the exit step, which runs after static destructors.
std::vector<OpenLine>& lines() {
  static pc::Immortal<std::vector<OpenLine>> instance;
  return instance.get();
}

}  // namespace

void add(unsigned com, const FdLine& line) { lines().push_back({com, &line}); }

void remove(const FdLine& line) {
  std::erase_if(lines(), [&](const OpenLine& open) { return open.line == &line; });
}

std::vector<int> wait_fds(pc::Board& board) {
  std::vector<int> fds;
  for (const OpenLine& open : lines()) {
    const pc::Uart* uart = board.uart(open.com);
    // A line that is open but no longer the one in its port fails the address comparison.
    if (uart == nullptr || &uart->line() != open.line || uart->receiver_held()) continue;
    if (const int fd = open.line->wait_fd(); fd >= 0) fds.push_back(fd);
  }
  return fds;
}

}  // namespace host::open_lines
