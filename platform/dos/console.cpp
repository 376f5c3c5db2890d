// The console keyboard of the system's modules, on the host's standard input.
#include "console.h"

#include "delivery.h"

int kbhit() { return dos::key_test(); }

int getch() { return dos::key_read(); }
