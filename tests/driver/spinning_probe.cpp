// Waits on the driver alone, as some callers do: right after init_controleur it spins on
// ZelAsyncOutStat() and recevoir_octet, with no key test and no time(), until as many
// bytes came as its argument says, then prints them. It begins once its standard input
// gives a byte, so that the test can have the far end's first bytes waiting first.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/zelasync.h"
#include "modres/modres.h"

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  // The console's start-up made standard input non-blocking.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char go = 0;
  if (::poll(&input, 1, -1) != 1 || ::read(STDIN_FILENO, &go, 1) != 1) return 2;
  init_controleur(COM1, 14400, 8, 1, SANS, 2);
  std::printf("spinning\n");
  std::fflush(stdout);
  std::string got;
  char c = 0;
  while (got.size() < count) {
    (void)ZelAsyncOutStat();
    if (recevoir_octet(&c) == 1) got += c;
  }
  std::printf("got %s\n", got.c_str());
  restaure_controleur();
  return 0;
}
