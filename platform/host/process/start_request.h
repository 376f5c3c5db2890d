// What the program's command line asks of the start-up: taken as the start-up's first
// step (platform/dos/startup.cpp) and read by the steps after it.
#pragma once

#include <optional>

#include "platform/host/lines/line_factory.h"
#include "platform/host/process/process.h"

namespace host {

struct StartRequest {
  Com1Choice com1;                          // LINE, parsed once, and --wait
  std::optional<QuietEnding> quiet_ending;  // --exit-after, or its default
};

// The command line, as glibc hands it to the start-up. --help, --version, --list and a
// refused command line end the process here, before the console is touched or anything
// else is printed; a session log and a share are opened here, before anything is
// shown, and one that cannot be opened ends the process too. Each program links one definition: kolven's
// (command_line_start.cpp), or none for the probes that share the start-up and take
// arguments of their own (no_command_line.cpp).
StartRequest take_command_line(int argc, char** argv);

}  // namespace host
