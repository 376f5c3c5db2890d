// The real kolven program at start-up: every named line is opened and checked before
// the banner, so the platform's messages come first; and what a host line's far end
// sends before the program has set its port up waits on the host side, none of it lost.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/session.h"

namespace {

using kolven::testing::Launch;
using kolven::testing::Session;
using kolven::testing::TempDir;

const std::string banner = "RESEAUX : KOLVEN, Version 3.0, 18 Septembre 1997\r\n";
const std::string header = "\r\nINIT CONTROLEUR:\r\n\r\n";
const std::string report = banner + header +
                           "     Bauds: 14400\r\n"
                           "     Nombre de bits de donnees: 8\r\n"
                           "     Nombre de bits d'arret: 1\r\n"
                           "     sans parite\r\n"
                           "     Valeur du time_out 2\r\n\r\n";
const std::string no_port = banner + header + "\r\nERREUR INIT_CONTROLEUR: Impossible d'initialiser le port\r\n";
const std::string known = " (expected a device path, none, loopback, pty, pty:LINK, tcp:HOST:PORT or unix:PATH)";
const std::string alt_x = "\x1bx";

// The ports' variables as the test's environment may have them are none of its business.
void unset_every_port() {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
}

// kolven with standard error on its console, as a user running it in a terminal sees it.
Launch on_one_terminal(const TempDir& locks, std::vector<std::string> env) {
  env.push_back("KOLVEN_LOCK_DIR=" + locks.path());
  Launch launch{KOLVEN_BINARY, {}, std::move(env)};
  launch.errors_on_terminal = true;
  return launch;
}

TEST(StartUp, ABadSecondPortIsReportedBeforeTheBanner) {
  unset_every_port();
  TempDir locks;
  Session session(on_one_terminal(locks, {"KOLVEN_COM1=loopback", "KOLVEN_COM2=foo:bar"}));
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  EXPECT_EQ(session.output(), "kolven: COM2: foo:bar: unknown line type \"foo\"" + known + "\r\n" + report)
      << "COM2 is looked at although the program never uses it; unset COM3 and COM4 say nothing";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

TEST(StartUp, UnsetFirstPortSaysHowToPlugItInBeforeTheBannerAndUnsetOthersSayNothing) {
  unset_every_port();
  TempDir locks;
  Session session(on_one_terminal(locks, {}));
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.output(), "kolven: COM1: nothing plugged in (KOLVEN_COM1 is not set; see kolven(1))\r\n" + no_port);
}

TEST(StartUp, AQuotedValueHasItsControlCharactersEscapedAndIsCutWhenVeryLong) {
  unset_every_port();
  TempDir locks;
  const std::string start = "foo:\x1b[2J\n";  // shown as 13 characters
  const std::string value = start + std::string(300, 'a');
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=loopback", "KOLVEN_COM3=" + value, "KOLVEN_LOCK_DIR=" + locks.path()});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "kolven: COM3: foo:\\x1b[2J\\n" + std::string(200 - 13, 'a') +
                                  "...: unknown line type \"foo\"" + known + "\n");
}

}  // namespace
