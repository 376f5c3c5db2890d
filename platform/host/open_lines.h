// The host lines open in this process, for the idle wait of the key test: every host
// line is on the list for as long as it exists.
#pragma once

#include <vector>

#include "platform/pc/board.h"

namespace host {

class FdLine;

namespace open_lines {

void add(unsigned com, const FdLine& line);
void remove(const FdLine& line);

// Descriptors to wait on while idle: of each open host line that is plugged into its
// COM port on `board` and may deliver. A held receiver is left out: ready or not,
// nothing would be taken from its line.
std::vector<int> wait_fds(pc::Board& board);

}  // namespace open_lines

}  // namespace host
