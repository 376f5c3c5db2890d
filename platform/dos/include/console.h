// Console keyboard, as the system's modules see it.
#pragma once

// Non-zero when a key is waiting; never blocks on a key and consumes nothing.
int kbhit();

// Next key byte without echo, 0 to 255. A key without a character gives 0, then
// its PC scan code (Alt+X: 0, 0x2D).
int getch();
