// What each COM port is plugged into, from KOLVEN_COM1 ... KOLVEN_COM4.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/host/lines/line_choice.h"
#include "platform/pc/line.h"

namespace host {

class Watched;

// A line opened, and what of it an event loop is to watch (null for a loopback plug):
// whoever plugs the line in adds it to the loop.
struct PortLine {
  std::unique_ptr<pc::LineBackend> line;
  Watched* watched = nullptr;
  explicit operator bool() const { return line != nullptr; }
};

// What the command line says of COM1.
struct Com1Choice {
  std::optional<ChosenLine> line;  // LINE, parsed, instead of KOLVEN_COM1
  bool waits = false;              // --wait: see try_port_from_env()
};

// The line named by KOLVEN_COM<com+1>, opened now. Null when the variable is unset,
// empty or "none", or when the value is bad or the line cannot be opened; then one line
// on standard error names the port, the value (escaped, cut when very long) and the
// reason. Unset KOLVEN_COM1 says how to plug the port in; unset COM2-4 say nothing. A
// pty's slave path is said on standard error: "COM1 is /dev/pts/N".
//
// When COM1 is set up and standard error is a terminal, a line says what it is plugged
// into and that Alt+X quits: the pty's line, or one of its own (see start_hint.h).
//
// Values: as parse_line_choice() reads them (line_choice.h). Device lines honour
// $KOLVEN_LOCK_DIR for their UUCP lock file (see lock_file.h).
PortLine open_port_from_env(unsigned com);

// The reasons a wait for a line has said, each once.
using SaidReasons = std::set<std::string>;

// One attempt at the line of `com`, as open_port_from_env(), COM1's as `com1` says (a
// LINE is taken as it was parsed; a variable's value is parsed at each attempt); but
// under --wait, COM1 whose line is not there yet (a device not plugged in, a server not
// listening, a Unix socket not made) is `not_there_yet` rather than refused. The first
// such attempt says what is awaited ("COM1: waiting for LINE: REASON; Ctrl+C ends the
// wait"), a later one only a reason not in `said` yet ("COM1: still waiting for LINE:
// REASON"); each said is added to `said`. A value that can never be a line (bad
// syntax, a new pty that cannot be made) is refused as without --wait.
struct PortAttempt {
  PortLine port;
  bool not_there_yet = false;
};
PortAttempt try_port_from_env(unsigned com, const Com1Choice& com1, SaidReasons& said);
PortAttempt try_port_from_env(unsigned com, const Com1Choice& com1 = {});

// How often a line not there yet is tried again: as a lost line is looked for.
inline constexpr std::chrono::seconds wait_interval{1};

}  // namespace host
