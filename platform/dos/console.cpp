// The console keyboard of the system's modules, on the host's standard input.
#include "console.h"

#include "platform/host/process/process.h"

int kbhit() { return host::keyboard().kbhit(); }

int getch() { return host::keyboard().getch(); }
