// Reads keys through the line controller under a real terminal, for the keyboard test:
// prints what an empty key test leaves in the outputs, then three keys as code and flag.
#include <cstdio>

#include "modres/modres.h"

int main() {
  int keys = 0;
  bool shown_empty = false;
  char car = '?';
  int special = 7;
  while (keys < 3) {
    if (lire_clavier(&car, &special) == 0) {
      if (!shown_empty) std::printf("none %02x %d\n", static_cast<unsigned char>(car), special);
      shown_empty = true;
      continue;
    }
    std::printf("key %02x %d\n", static_cast<unsigned char>(car), special);
    ++keys;
  }
  return 0;
}
