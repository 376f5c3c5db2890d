// How the real kolven program ends on a signal, and where the platform's messages go on
// the screen: its console on a pseudo-terminal, COM1 on a pseudo-terminal that the test
// holds or on a pty of kolven's own with a link to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;
using namespace std::chrono_literals;

const std::string report_end = "Valeur du time_out 2\r\n\r\n";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Polls `done` for up to ten seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// LCK..pts_N for /dev/pts/N.
std::string lock_name(const std::string& device) {
  std::string name = device.substr(std::strlen("/dev/"));
  std::replace(name.begin(), name.end(), '/', '_');
  return "LCK.." + name;
}

// What COM1 is plugged into, and the file on disk that says so while kolven runs.
enum class Plug {
  device,  // the slave of the test's pty, taken as a serial device: a UUCP lock file
  pty,     // a pty of kolven's own: a symbolic link to it
};

struct Kolven {
  explicit Kolven(Plug plug) : line(Pty::open_new()) {
    std::string com1;
    if (plug == Plug::device) {
      com1 = line.slave;
      left_on_disk = dir / lock_name(line.slave);
    } else {
      left_on_disk = dir / "com1";
      com1 = "pty:" + left_on_disk;
    }
    session = std::make_unique<Session>(
        KOLVEN_BINARY, std::vector<std::string>{"KOLVEN_COM1=" + com1, "KOLVEN_LOCK_DIR=" + dir.path()});
  }

  TempDir dir;
  Pty line;
  std::string left_on_disk;
  std::unique_ptr<Session> session;
};

// A signal while kolven waits for keys: the status names it, its line is on standard
// error, and nothing is left behind: console settings, lock file, link.
struct EndCase {
  const char* name;
  int signal;
  int status;
  const char* message;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SignalEnd : public ::testing::TestWithParam<std::tuple<EndCase, Plug>> {};

TEST_P(SignalEnd, LeavesNothingBehind) {
  const auto& [c, plug] = GetParam();
  Kolven k(plug);
  ASSERT_TRUE(k.session->wait_for(report_end)) << k.session->output();
  ASSERT_TRUE(exists(k.left_on_disk)) << k.left_on_disk << " while kolven runs";
  kill(k.session->pid(), c.signal);
  EXPECT_EQ(k.session->wait_exit(), c.status);
  EXPECT_NE(k.session->errors().find(c.message), std::string::npos) << k.session->errors();
  EXPECT_FALSE(exists(k.left_on_disk)) << k.left_on_disk << " is left behind";
  EXPECT_TRUE(kolven::testing::same_settings(k.session->settings(), k.session->settings_before()));
}

const EndCase end_cases[] = {
    {"Sigterm", SIGTERM, 128 + SIGTERM, "kolven: terminated (SIGTERM)\n"},
    {"Sigusr1", SIGUSR1, 128 + SIGUSR1, "kolven: user signal 1 (SIGUSR1)\n"},
    {"Sigpwr", SIGPWR, 128 + SIGPWR, "kolven: power failure (SIGPWR)\n"},
    // Sent from outside, not raised by a write of kolven's own: they end it as any other.
    {"Sigxfsz", SIGXFSZ, 128 + SIGXFSZ, "kolven: file size limit exceeded (SIGXFSZ)\n"},
    {"Sigpipe", SIGPIPE, 128 + SIGPIPE, "kolven: output closed (SIGPIPE)\n"},
    // A processor exception cannot be provoked in the program; sent with kill(), it takes
    // the same handler.
    {"Sigsegv", SIGSEGV, 255, "kolven: processor exception (SIGSEGV)\n"},
    {"Sigbus", SIGBUS, 255, "kolven: processor exception (SIGBUS)\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, SignalEnd,
                         ::testing::Combine(::testing::ValuesIn(end_cases), ::testing::Values(Plug::device, Plug::pty)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == Plug::device ? "_LockFile" : "_PtyLink");
                         });

// A fault signal that comes the moment a lock file or a pty link is made finds it noted
// for removal. strace raises SIGSEGV in kolven as the system call that makes it returns.
struct MadeCase {
  const char* name;
  Plug plug;
  const char* call;  // the system call that makes it
};

void PrintTo(const MadeCase& c, std::ostream* os) { *os << c.name; }

class FaultAsItIsMade : public ::testing::TestWithParam<MadeCase> {};

TEST_P(FaultAsItIsMade, LeavesNothingBehind) {
  const MadeCase& c = GetParam();
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is needed (apt-get install strace)";
  TempDir dir;
  const Pty line = Pty::open_new();
  const std::string made = c.plug == Plug::device ? dir / lock_name(line.slave) : dir / "com1";
  const std::string com1 = c.plug == Plug::device ? line.slave : "pty:" + made;
  Session traced(Launch{"/usr/bin/strace",
                        {"-f", "-qq", "-o", "/dev/null", "-P", made, "-e", std::string("trace=") + c.call, "-e",
                         std::string("inject=") + c.call + ":signal=SIGSEGV:when=1", KOLVEN_BINARY},
                        {"KOLVEN_COM1=" + com1, "KOLVEN_LOCK_DIR=" + dir.path()}});
  EXPECT_EQ(traced.wait_exit(), 255) << traced.errors();
  EXPECT_NE(traced.errors().find("kolven: processor exception (SIGSEGV)\n"), std::string::npos) << traced.errors();
  EXPECT_FALSE(exists(made)) << made << " is left behind";
}

const MadeCase made_cases[] = {
    {"LockFile", Plug::device, "openat"},
    {"PtyLink", Plug::pty, "symlink"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, FaultAsItIsMade, ::testing::ValuesIn(made_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Bytes into the line's master without ever blocking the test; false once `seconds` pass
// before `done` says enough.
template <class Done>
bool feed_line_until(int master, Done done, double seconds = 10) {
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  const std::string bytes(1024, 'x');
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (write(master, bytes.data(), bytes.size()) < 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The screen is a pipe that nobody reads (a stopped pager): kolven blocks writing to it,
// and a termination signal still ends it within moments, its exit work done.
TEST(KolvenOnAStalledScreen, SigtermEndsItWithinSeconds) {
  TempDir dir;
  Pty line = Pty::open_new();
  const std::string screen = dir / "screen";
  ASSERT_EQ(mkfifo(screen.c_str(), 0600), 0);
  Fd reader(open(screen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  ASSERT_GT(fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);  // fills sooner
  Session session(Launch{"/bin/sh",
                         {"-c", R"(exec "$0" > "$1")", KOLVEN_BINARY, screen},
                         {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + dir.path()}});
  std::string shown;
  ASSERT_TRUE(kolven::testing::read_until(reader.get(), shown, report_end)) << shown;

  // Full: what the screen holds stops growing while the line goes on bringing bytes.
  int last = -1;
  auto changed = std::chrono::steady_clock::now();
  const auto full = [&] {
    int n = 0;
    if (ioctl(reader.get(), FIONREAD, &n) != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (n != last) {
      last = n;
      changed = now;
    }
    return n > 0 && now - changed > 300ms;
  };
  ASSERT_TRUE(feed_line_until(line.master.get(), full)) << "the screen never filled";

  const auto sent = std::chrono::steady_clock::now();
  kill(session.pid(), SIGTERM);
  EXPECT_EQ(session.wait_exit(5), 128 + SIGTERM) << "still waiting on the screen";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_NE(session.errors().find("kolven: terminated (SIGTERM)\n"), std::string::npos) << session.errors();
  EXPECT_FALSE(exists(dir / lock_name(line.slave))) << "the lock file is left behind";
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()));
}

// The screen is a file that may not grow (ulimit -f): the failed write is said once and
// the session goes on; a SIGXFSZ sent from outside still ends it (SignalEnd).
TEST(KolvenOnAFullFile, FileSizeLimitStopsTheScreenOnly) {
  TempDir dir;
  Pty line = Pty::open_new();
  const std::string screen = dir / "screen";
  Session session(Launch{"/bin/sh",
                         {"-c", R"(ulimit -f 1 && exec "$0" > "$1")", KOLVEN_BINARY, screen},
                         {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + dir.path()}});
  const std::string lock = dir / lock_name(line.slave);
  ASSERT_TRUE(eventually([&] { return exists(lock); })) << session.errors();
  const std::string too_large = "kolven: standard output: cannot write: File too large\n";
  for (int round = 0; round < 2; ++round) {
    kolven::testing::write_all(line.master.get(), std::string(2048, 'x'));
    ASSERT_TRUE(session.errors_show(too_large)) << session.errors();
  }
  std::string echoed;
  session.type("k");  // local echo, and the key goes out on the line
  EXPECT_TRUE(kolven::testing::read_until(line.master.get(), echoed, "k")) << "the session ended";
  session.type(kolven::testing::alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), too_large);
  EXPECT_FALSE(exists(lock)) << "the lock file is left behind";
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()));
}

// Signals that kolven inherits as ignored stay ignored: nohup's SIGHUP, the SIGINT and
// SIGQUIT of a shell's background job. It goes on, and Alt+X still quits.
TEST(KolvenWithIgnoredSignals, LeavesThemIgnored) {
  TempDir dir;
  Pty line = Pty::open_new();
  Session session(Launch{"/bin/sh",
                         {"-c", R"(trap '' HUP INT QUIT && exec "$0")", KOLVEN_BINARY},
                         {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report_end)) << session.output();
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT}) ASSERT_EQ(kill(session.pid(), signal), 0);
  session.settle(200);
  session.type(kolven::testing::alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors().find("SIG"), std::string::npos) << session.errors();
}

// Standard error on the screen's terminal: a platform message begins on a line of its
// own, never glued to what was typed, and adds no blank line after a line end.
struct MessageCase {
  const char* name;
  const char* typed;  // echoed before the message
  bool lose_line;     // the message is "line lost"; else Ctrl+C's
  const char* shown;  // the screen after the settings report
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageOnTheScreen : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageOnTheScreen, StartsOnANewLine) {
  const MessageCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  Launch launch{KOLVEN_BINARY, {}, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = true;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report_end)) << session.output();
  session.type(c.typed);
  ASSERT_TRUE(session.wait_for(report_end + c.typed)) << session.output();
  if (c.lose_line) {
    line.master.reset();
    ASSERT_TRUE(session.wait_for("line lost: ")) << session.output();
    session.type("\x1bx");
    EXPECT_EQ(session.wait_exit(), 0);
  } else {
    session.type("\x03");
    EXPECT_EQ(session.wait_exit(), 255);
  }
  EXPECT_EQ(session.output_after(report_end).substr(0, std::strlen(c.shown)), c.shown) << session.output();
}

const MessageCase message_cases[] = {
    {"CtrlCAfterTypedText", "abc", false, "abc\r\nkolven: interrupted (SIGINT)\r\n"},
    {"CtrlCAfterALineEnd", "", false, "kolven: interrupted (SIGINT)\r\n"},
    {"LineLostAfterTypedText", "abc", true, "abc\r\nkolven: COM1: line lost: "},
};
INSTANTIATE_TEST_SUITE_P(Kolven, MessageOnTheScreen, ::testing::ValuesIn(message_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The break keys whatever the terminal was set to when kolven started (a program that
// left it raw, another intr or quit key): Ctrl+C and Ctrl+\ end it with status 255 and
// the terminal's settings are put back as they were found, not as a default terminal's.
struct BreakCase {
  const char* name;
  void (*stty)(termios&);
  const char* key;
  const char* message;
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class BreakKey : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakKey, EndsTheProgramWhateverTheTerminalWasSetTo) {
  const BreakCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  Launch launch{KOLVEN_BINARY, {}, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.console_set_up = c.stty;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report_end)) << session.output();
  session.type(c.key);
  EXPECT_EQ(session.wait_exit(), 255) << session.errors();
  EXPECT_NE(session.errors().find(c.message), std::string::npos) << session.errors();
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()))
      << "the console's settings are not as they were found";
}

void no_isig(termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ISIG); }
void intr_ctrl_a(termios& t) { t.c_cc[VINTR] = 0x01; }
void quit_ctrl_a(termios& t) { t.c_cc[VQUIT] = 0x01; }
void no_intr_no_quit(termios& t) { t.c_cc[VINTR] = t.c_cc[VQUIT] = _POSIX_VDISABLE; }
void raw_left_behind(termios& t) { cfmakeraw(&t); }

const BreakCase break_cases[] = {
    {"CtrlCWithoutIsig", no_isig, "\x03", "kolven: interrupted (SIGINT)\n"},
    {"CtrlBackslashWithoutIsig", no_isig, "\x1c", "kolven: interrupted (SIGQUIT)\n"},
    {"CtrlCWithIntrCtrlA", intr_ctrl_a, "\x03", "kolven: interrupted (SIGINT)\n"},
    {"CtrlBackslashWithQuitCtrlA", quit_ctrl_a, "\x1c", "kolven: interrupted (SIGQUIT)\n"},
    {"CtrlCWithNoIntr", no_intr_no_quit, "\x03", "kolven: interrupted (SIGINT)\n"},
    {"CtrlBackslashWithNoQuit", no_intr_no_quit, "\x1c", "kolven: interrupted (SIGQUIT)\n"},
    {"CtrlCOnARawTerminal", raw_left_behind, "\x03", "kolven: interrupted (SIGINT)\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, BreakKey, ::testing::ValuesIn(break_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The terminal's own intr and quit keys are ordinary keys here: sent, and the session
// goes on.
TEST(KolvenBreakKey, TerminalsOwnIntrAndQuitKeysAreOrdinaryKeys) {
  TempDir dir;
  Pty line = Pty::open_new();
  Launch launch{KOLVEN_BINARY, {}, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.console_set_up = [](termios& t) {
    t.c_cc[VINTR] = 0x01;  // Ctrl+A
    t.c_cc[VQUIT] = 0x02;  // Ctrl+B
  };
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report_end)) << session.output();
  session.type("\x01\x02");
  std::string sent;
  EXPECT_TRUE(kolven::testing::read_until(line.master.get(), sent, "\x01\x02")) << "not sent: " << sent.size();
  EXPECT_EQ(session.wait_exit(0.3), -1) << "ended: " << session.errors();
  session.type(kolven::testing::alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()))
      << "the console's settings are not as they were found";
}

}  // namespace
