// exit() begins by writing out what the console deferred: output that reached the
// console before the exit (a line ended, a flush) is on the screen before any exit
// handler runs, as it was on DOS. From then on a Ctrl+C has nothing left to do. The
// link wraps exit() (see runtime.h).
#include "platform/host/console/text_output.h"
#include "platform/host/process/process.h"

extern "C" {
[[noreturn]] void __real_exit(int status);  // NOLINT(bugprone-reserved-identifier): linker --wrap names

[[noreturn]] void __wrap_exit(int status) {  // NOLINT(bugprone-reserved-identifier)
  host::note_exit_started();
  host::write_screen(host::ScreenOccasion::exit_begins);
  __real_exit(status);
}
}
