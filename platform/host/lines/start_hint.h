// The one line said before the banner when standard error is a terminal: what COM1 is
// plugged into and how to leave, for whoever runs kolven for the first time. Scripts,
// whose standard error is not a terminal, see only the program's own output.
#pragma once

#include <string_view>

#include "platform/host/lines/line_choice.h"

namespace host {

// "; Alt+X quits" for COM1 when standard error is a terminal, else empty: a line that
// already says what COM1 is (a new pty's name) ends with it.
std::string_view quit_hint(unsigned com);

// "kolven: COM1 is /dev/pts/3 (link /tmp/com1); Alt+X quits" for a new pty, whether
// or not standard error is a terminal: its name is for whoever opens its far end. The
// link is said as given, when there is one; the quit hint only as quit_hint() says.
void say_new_pty(unsigned com, std::string_view slave, std::string_view link);

// "kolven: COM1 on /dev/ttyUSB0; Alt+X quits" for COM1 just opened as `choice` from
// `value`, when standard error is a terminal. A pty says its own name instead (see
// quit_hint), and nothing plugged in says nothing.
void say_start_hint(unsigned com, const LineChoice& choice, std::string_view value);

}  // namespace host
