// The real kolven program with --wait: COM1's line is not there yet when it starts (a
// socket not made, a server not listening); kolven says so once, shows nothing, and
// starts as usual once the test makes the line. A signal ends the wait cleanly, and a
// value that can never be a line is refused at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/screen.h"
#include "support/session.h"
#include "support/socket.h"

namespace {

using kolven::testing::accept_within;
using kolven::testing::alt_x;
using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::no_port;
using kolven::testing::Pty;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;

const std::string ctrl_c_ends = "; Ctrl+C ends the wait\n";

Fd listen_unix(const std::string& path) {
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4) != 0) return Fd{};
  return s;
}

// A TCP socket on 127.0.0.1, bound to `port` (0: any free one) and, when `listening`,
// listening.
Fd tcp_socket(unsigned port, bool listening) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd{};
  if (listening && listen(s.get(), 4) != 0) return Fd{};
  return s;
}

unsigned port_of(const Fd& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A line that is not there yet, and how the test makes it.
struct Awaited {
  std::string value;   // LINE
  std::string reason;  // why it cannot be opened yet
  Fd held;             // a TCP port kept bound, not listening, so that nobody else takes it
  std::string path;    // a Unix socket's path

  static Awaited unix_socket(const TempDir& dir) {
    Awaited a;
    a.path = dir / "serial.sock";
    a.value = "unix:" + a.path;
    a.reason = "cannot connect: No such file or directory";
    return a;
  }
  static Awaited tcp_server() {
    Awaited a;
    a.held = tcp_socket(0, false);
    a.value = "tcp:127.0.0.1:" + std::to_string(port_of(a.held));
    a.reason = "cannot connect: Connection refused";
    return a;
  }
  // The line is there from now on.
  Fd listen() {
    if (!path.empty()) return listen_unix(path);
    if (::listen(held.get(), 4) != 0) return Fd{};
    return std::move(held);
  }
};

enum class Kind { unix_socket, tcp_server };

void PrintTo(Kind k, std::ostream* os) {
  *os << (k == Kind::unix_socket ? "UnixSocketMadeLater" : "TcpServerListeningLater");
}

class KolvenWait : public ::testing::TestWithParam<Kind> {};

TEST_P(KolvenWait, SaysSoOnceShowsNothingThenStartsAsUsual) {
  TempDir dir;
  Awaited line = GetParam() == Kind::unix_socket ? Awaited::unix_socket(dir) : Awaited::tcp_server();
  ASSERT_FALSE(line.value.empty());
  Session session(Launch{KOLVEN_BINARY, {"--wait", line.value}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  const std::string waiting = "kolven: COM1: waiting for " + line.value + ": " + line.reason + ctrl_c_ends;
  ASSERT_TRUE(session.errors_show(waiting)) << session.errors();
  session.settle(1500);  // a retry or more
  EXPECT_EQ(session.output(), "") << "no banner while waiting";
  EXPECT_EQ(session.wait_exit(0.1), -1) << session.errors();

  Fd listener = line.listen();
  ASSERT_GE(listener.get(), 0);
  Fd peer = accept_within(listener, 10000);
  ASSERT_GE(peer.get(), 0) << "kolven did not connect: " << session.errors();
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  EXPECT_TRUE(session.output().starts_with(report)) << session.output();
  kolven::testing::write_all(peer.get(), "z");
  ASSERT_TRUE(session.wait_for(report + "z")) << session.output();
  session.type("a");
  std::string far;
  EXPECT_TRUE(kolven::testing::read_until(peer.get(), far, "a")) << far;
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), waiting) << "one line, however many tries";
}

INSTANTIATE_TEST_SUITE_P(Kolven, KolvenWait, ::testing::Values(Kind::unix_socket, Kind::tcp_server),
                         [](const auto& p) { return ::testing::PrintToString(p.param); });

// Ctrl+C on the console, or a signal, while waiting: the program's usual end for it,
// the console as it was, nothing shown.
struct SignalCase {
  const char* name;
  const char* typed;  // on the console, or null
  int signal;         // sent, or 0
  int status;
  const char* said;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class KolvenWaitEnded : public ::testing::TestWithParam<SignalCase> {};

TEST_P(KolvenWaitEnded, ByASignalAsTheProgramIs) {
  const SignalCase& c = GetParam();
  TempDir dir;
  const std::string value = "unix:" + (dir / "serial.sock");
  Session session(Launch{KOLVEN_BINARY, {"--wait", value}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  const std::string waiting = "kolven: COM1: waiting for " + value + ": cannot connect: No such file or directory" +
                              ctrl_c_ends;
  ASSERT_TRUE(session.errors_show(waiting)) << session.errors();
  if (c.typed != nullptr) session.type(c.typed);
  if (c.signal != 0) kill(session.pid(), c.signal);
  EXPECT_EQ(session.wait_exit(), c.status);
  EXPECT_EQ(session.errors(), waiting + c.said);
  EXPECT_EQ(session.output(), "");
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()));
}

const SignalCase signal_cases[] = {
    {"CtrlC", "\x03", 0, 255, "kolven: interrupted (SIGINT)\n"},
    {"Sigterm", nullptr, SIGTERM, 128 + SIGTERM, "kolven: terminated (SIGTERM)\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenWaitEnded, ::testing::ValuesIn(signal_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// What is not waited for: without --wait the line that is not there is the set-up
// error, as before; with it, a value that can never be a line is too, at once (a LINE
// that can never be one is refused before that, as a bad command line).
struct AtOnceCase {
  const char* name;
  std::vector<std::string> args;  // "DIR" stands for the test's directory
  std::string com1;               // KOLVEN_COM1, or "" for none
  std::string said;
};

void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class KolvenNotWaiting : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(KolvenNotWaiting, GivesTheSetUpErrorAtOnce) {
  const AtOnceCase& c = GetParam();
  TempDir dir;
  const auto with_dir = [&](std::string s) {
    if (const auto at = s.find("DIR"); at != std::string::npos) s.replace(at, 3, dir.path());
    return s;
  };
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(with_dir(a));
  std::vector<std::string> env{"KOLVEN_LOCK_DIR=" + dir.path()};
  if (!c.com1.empty()) env.push_back("KOLVEN_COM1=" + c.com1);
  Session session(Launch{KOLVEN_BINARY, args, env});
  EXPECT_EQ(session.wait_exit(5), 1) << session.errors();
  EXPECT_EQ(session.output(), no_port);
  EXPECT_EQ(session.errors(), with_dir(c.said));
}

const AtOnceCase at_once_cases[] = {
    {"WithoutWait",
     {"unix:DIR/serial.sock"},
     "",
     "kolven: COM1: unix:DIR/serial.sock: cannot connect: No such file or directory\n"},
    {"BadSyntax", {"--wait"}, "tcp:127.0.0.1", "kolven: COM1: tcp:127.0.0.1: no :PORT after the host\n"},
    {"SocketPathTooLong",
     {"--wait", "unix:/" + std::string(120, 'x')},
     "",
     "kolven: COM1: unix:/" + std::string(120, 'x') + ": socket path longer than 107 bytes\n"},
    // Named with no link on the way, the program's own console stays what it is.
    {"OwnTerminal", {"--wait", "/dev/tty"}, "", "kolven: COM1: /dev/tty: it is the terminal kolven runs on\n"},
    {"PtyMultiplexer",
     {"--wait", "/dev/ptmx"},
     "",
     "kolven: COM1: /dev/ptmx: it is the pseudo-terminal multiplexer, not a line (pty makes a terminal for another "
     "program)\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenNotWaiting, ::testing::ValuesIn(at_once_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A link may be pointed at a line later: one that leads to the program's own terminal
// for now is waited past, as a device not there yet is.
TEST(KolvenWaitOwnConsole, ThroughALinkIsWaitedPast) {
  TempDir dir;
  const std::string link = dir / "com1";
  ASSERT_EQ(symlink("/dev/tty", link.c_str()), 0);
  Session session(Launch{KOLVEN_BINARY, {"--wait", link}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  const std::string waiting = "kolven: COM1: waiting for " + link + ": /dev/tty is the terminal kolven runs on" +
                              ctrl_c_ends;
  ASSERT_TRUE(session.errors_show(waiting)) << session.errors();
  session.settle(1500);  // a retry or more
  EXPECT_EQ(session.output(), "");
  session.type("\x03");
  EXPECT_EQ(session.wait_exit(), 255);
  EXPECT_EQ(session.errors(), waiting + "kolven: interrupted (SIGINT)\n");
}

// While it waits, the link is pointed at one thing after another that is refused: each
// new reason is said once, a reason said before is not said again, and the line is
// taken once the link leads to one.
TEST(KolvenWaitReasons, EachNewReasonIsSaidOnce) {
  TempDir dir;
  const std::string link = dir / "com1";
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  Session session(Launch{KOLVEN_BINARY, {"--wait", link}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  std::string said = "kolven: COM1: waiting for " + link + ": cannot open: No such file or directory" + ctrl_c_ends;
  ASSERT_TRUE(session.errors_show(said)) << session.errors();
  // The link replaced whole, as a maker re-points it.
  const auto point_at = [&](const std::string& target) {
    const std::string made = dir / "com1.new";
    return symlink(target.c_str(), made.c_str()) == 0 && rename(made.c_str(), link.c_str()) == 0;
  };
  const std::array<std::pair<std::string, std::string>, 3> refused = {{
      {"/dev/null", "/dev/null is not a terminal device"},
      {"/dev/tty", "/dev/tty is the terminal kolven runs on"},
      {session.console_path(), session.console_path() + " is the terminal kolven runs on"},
  }};
  for (const auto& [target, why] : refused) {
    ASSERT_TRUE(point_at(target)) << target;
    said.append("kolven: COM1: still waiting for ").append(link).append(": ").append(why).append("\n");
    ASSERT_TRUE(session.errors_show(said)) << session.errors();
  }
  ASSERT_TRUE(point_at("/dev/null"));
  session.settle(1500);  // a retry or more
  EXPECT_EQ(session.errors(), said) << "a reason said before is not said again";
  EXPECT_EQ(session.output(), "");

  ASSERT_TRUE(point_at(line.slave));
  ASSERT_TRUE(session.wait_for(report)) << session.errors();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), said);
}

}  // namespace
