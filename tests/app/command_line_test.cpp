// The real kolven program's command line: what it takes, what it refuses before the
// console is touched, the session log against the screen, and the start hint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::Fd;
using kolven::testing::no_port;
using kolven::testing::report;
using kolven::testing::Launch;
using kolven::testing::Output;
using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ports' variables as the test's environment may have them are none of its business.
void unset_every_port() {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
}

// An argument list that kolven answers at once, without a session: status, standard
// output, standard error. COM1 is a pty with a link in the environment, so that a run
// that went as far as the start-up would leave the link behind while it ran, and would
// print its name.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;  // "DIR" stands for the test's directory
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, AreAnsweredBeforeTheConsoleIsTouched) {
  unset_every_port();
  const ArgumentCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (const auto at = a.find("DIR"); at != std::string::npos) a.replace(at, 3, dir.path());
    args.push_back(a);
  }
  const std::string link = dir / "com1";
  Launch launch{KOLVEN_BINARY, args, {"KOLVEN_COM1=pty:" + link, "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.output = Output::pipe;
  Session session(launch);
  EXPECT_EQ(session.wait_exit(), c.status);
  std::string err = c.err;
  if (const auto at = err.find("DIR"); at != std::string::npos) err.replace(at, 3, dir.path());
  EXPECT_EQ(session.errors(), err);
  if (c.out == "USAGE") {
    EXPECT_TRUE(session.output().starts_with("Usage: kolven [--log FILE] [LINE]\n")) << session.output();
    EXPECT_NE(session.output().find("Alt+X"), std::string::npos) << session.output();
  } else {
    EXPECT_EQ(session.output(), c.out);
  }
  std::string on_terminal;
  kolven::testing::read_some(session.console_fd(), on_terminal, 50);
  EXPECT_EQ(on_terminal, "") << "nothing on the terminal";
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()));
  EXPECT_FALSE(exists(link)) << "COM1 was opened";
  EXPECT_FALSE(exists(dir / "boot.log")) << "the log was made";
}

const std::string see_help = " (see kolven --help)\n";
const ArgumentCase argument_cases[] = {
    {"Help", {"--help"}, 0, "USAGE", ""},
    {"ShortHelp", {"-h"}, 0, "USAGE", ""},
    {"HelpAfterALine", {"loopback", "--help"}, 0, "USAGE", ""},
    {"Version", {"--version"}, 0, "kolven 3.0, 18 Septembre 1997\n", ""},
    {"ShortVersion", {"-V"}, 0, "kolven 3.0, 18 Septembre 1997\n", ""},
    {"OtherTerminalsSpeedOption", {"-b", "115200", "DIR/ttyUSB9"}, 2, "", "kolven: unknown option -b" + see_help},
    {"UnknownLongOption", {"--baud=14400", "--help"}, 2, "", "kolven: unknown option --baud=14400" + see_help},
    {"SecondLine", {"loopback", "DIR/ttyUSB9"}, 2, "", "kolven: a second LINE, DIR/ttyUSB9: COM1 takes one" + see_help},
    {"LogWithoutFile", {"loopback", "--log"}, 2, "", "kolven: --log needs a FILE" + see_help},
    {"LogTwice", {"--log", "DIR/boot.log", "--log", "DIR/other.log"}, 2, "", "kolven: --log given twice" + see_help},
    {"LogInAMissingDirectory", {"--log", "DIR/missing/boot.log", "loopback"}, 1, "",
     "kolven: log file DIR/missing/boot.log: cannot open: No such file or directory\n"},
    {"LogOnADirectory", {"--log=DIR", "loopback"}, 1, "", "kolven: log file DIR: cannot open: Is a directory\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, Arguments, ::testing::ValuesIn(argument_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KolvenLine, WinsOverTheEnvironment) {
  unset_every_port();
  TempDir dir;
  Session session(Launch{KOLVEN_BINARY, {"loopback"}, {"KOLVEN_COM1=foo:bar", "KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type("a");
  ASSERT_TRUE(session.wait_for(report + "aa")) << "echoed, then back from the loopback plug: " << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "");
}

TEST(KolvenLine, ThatCannotBeUsedIsSaidAsInTheEnvironmentThenTheProgramsOwnError) {
  unset_every_port();
  TempDir dir;
  Session session(Launch{KOLVEN_BINARY, {"foo:bar"}, {"KOLVEN_COM1=loopback", "KOLVEN_LOCK_DIR=" + dir.path()}});
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.output(), no_port);
  EXPECT_EQ(session.errors(),
            "kolven: COM1: foo:bar: unknown line type \"foo\" (expected a device path, none, loopback, pty, pty:LINK, "
            "tcp:HOST:PORT, rfc2217:HOST:PORT or unix:PATH)\n");
}

// The log against the screen, byte for byte, on every way out: standard error is in a
// file, so the screen holds standard output's bytes only.
struct EndCase {
  const char* name;
  const char* keys;  // typed to end it, or null
  int signal;        // sent to end it, or 0
  int status;        // -1: killed
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionLog : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionLog, HoldsTheScreensBytesAfterWhatTheFileHeld) {
  unset_every_port();
  const EndCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string log = dir / "boot.log";
  std::ofstream(log) << "earlier session\n";
  Session session(Launch{KOLVEN_BINARY, {"--log", log, line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type("ab\r\x7f");
  // Keys and line bytes would be interleaved on the screen (a key, then a byte, each
  // pass): the line is sent to once the keys have gone out.
  std::string sent;
  ASSERT_TRUE(kolven::testing::read_until(line.master.get(), sent, "ab\r\x08")) << sent;
  kolven::testing::write_all(line.master.get(), std::string("boot\nline\0\xff\n", 12));
  const std::string shown = std::string("ab\r\x08") + std::string("boot\r\nline\0\xff\r\n", 14);
  ASSERT_TRUE(session.wait_for(shown)) << session.output();
  // Written as the screen is: the log has it before the program ends.
  EXPECT_EQ(contents(log), "earlier session\n" + session.output());
  session.type("\x1b[15~");  // F5: refused with the program's own error line
  ASSERT_TRUE(session.wait_for("ERREUR : Caractere clavier invalide\r\n")) << session.output();
  if (c.keys != nullptr) session.type(c.keys);
  if (c.signal != 0) kill(session.pid(), c.signal);
  EXPECT_EQ(session.wait_exit(), c.status);
  EXPECT_EQ(contents(log), "earlier session\n" + session.output());
  EXPECT_TRUE(session.output().starts_with(report + shown)) << session.output();
}

const EndCase end_cases[] = {
    {"AltX", "\x1bx", 0, 0},
    {"CtrlC", "\x03", 0, 255},
    {"Sigterm", nullptr, SIGTERM, 128 + SIGTERM},
    {"Sighup", nullptr, SIGHUP, 128 + SIGHUP},
    {"Sigsegv", nullptr, SIGSEGV, 255},  // the fault handler's own way out
    {"Sigkill", nullptr, SIGKILL, -1},
};
INSTANTIATE_TEST_SUITE_P(Kolven, SessionLog, ::testing::ValuesIn(end_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A log that stops taking bytes (a FIFO whose reader went, a full disk, past ulimit -f)
// is said once and stops; the session goes on, the screen with it.
struct FullLogCase {
  const char* name;
  const char* log;    // "FIFO": a FIFO the test reads, then closes; else a path
  const char* limit;  // the shell's ulimit before kolven starts, or ""
  const char* error;
};

void PrintTo(const FullLogCase& c, std::ostream* os) { *os << c.name; }

class FullLog : public ::testing::TestWithParam<FullLogCase> {};

TEST_P(FullLog, StopsTheLogAndTheSessionGoesOn) {
  unset_every_port();
  const FullLogCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const bool fifo = std::string(c.log) == "FIFO";
  const std::string log = fifo ? dir / "log" : c.log[0] == '/' ? std::string(c.log) : dir / c.log;
  Fd reader;
  if (fifo) {
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    reader = Fd(open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  Session session(Launch{"/bin/sh",
                         {"-c", std::string(c.limit) + R"( exec "$0" "$@")", KOLVEN_BINARY, "--log", log, line.slave},
                         {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output() << session.errors();
  reader.reset();
  const std::string said = "kolven: log file " + log + ": cannot write: " + c.error + "\n";
  for (const std::string text : {"first", "second"}) {
    kolven::testing::write_all(line.master.get(), std::string(1500, 'x') + text + "\n");
    ASSERT_TRUE(session.wait_for(text)) << session.errors();
  }
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), said);
}

const FullLogCase full_logs[] = {
    {"FifoWhoseReaderWent", "FIFO", "", "Broken pipe"},
    {"PastTheFileSizeLimit", "boot.log", "ulimit -f 2 &&", "File too large"},
    {"FullDevice", "/dev/full", "", "No space left on device"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, FullLog, ::testing::ValuesIn(full_logs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KolvenSessionLog, TakesNoneOfStandardErrorsMessagesOnTheSameTerminal) {
  unset_every_port();
  TempDir dir;
  const std::string log = dir / "boot.log";
  Launch launch{KOLVEN_BINARY, {"--log", log, "loopback"}, {"KOLVEN_COM2=foo:bar", "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = true;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type("x");
  ASSERT_TRUE(session.wait_for(report + "xx")) << session.output();
  session.type("\x03");
  EXPECT_EQ(session.wait_exit(), 255);
  EXPECT_NE(session.output().find("kolven: COM2: foo:bar"), std::string::npos) << session.output();
  EXPECT_TRUE(session.output().ends_with("xx\r\nkolven: interrupted (SIGINT)\r\n")) << session.output();
  EXPECT_EQ(contents(log), report + "xx");
}

// The hint: one line before the banner when standard error is a terminal, none when it
// is not.
struct HintCase {
  const char* name;
  std::string line;  // "SLAVE": the test's own pty; "PTY_LINK": pty:DIR/com1
  bool on_terminal;
  std::string expected;  // before the report; a regular expression ("SLAVE", "DIR" as above)
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class StartHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(StartHint, SaysWhatComOneIsPluggedIntoAndHowToQuitOnlyOnATerminal) {
  unset_every_port();
  const HintCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  std::string value = c.line;
  if (value == "SLAVE") value = line.slave;
  if (value == "PTY_LINK") value = "pty:" + (dir / "com1");
  Launch launch{KOLVEN_BINARY, {value}, {"KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = c.on_terminal;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  const std::string said = c.on_terminal ? session.output().substr(0, session.output().size() - report.size())
                                         : session.errors();
  std::string expected = c.expected;
  if (const auto at = expected.find("SLAVE"); at != std::string::npos) expected.replace(at, 5, line.slave);
  if (const auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir.path());
  EXPECT_TRUE(std::regex_match(said, std::regex(expected))) << "said: " << said << "\nexpected: " << expected;
  if (!c.on_terminal) {
    EXPECT_EQ(session.output(), report) << "only the program's own output on the screen";
  }
}

const HintCase hint_cases[] = {
    {"Loopback", "loopback", true, "kolven: COM1 on a loopback plug; Alt\\+X quits\r\n"},
    {"Device", "SLAVE", true, "kolven: COM1 on SLAVE; Alt\\+X quits\r\n"},
    {"NewPtyInOneLine", "PTY_LINK", true, "kolven: COM1 is /dev/pts/[0-9]+ \\(link DIR/com1\\); Alt\\+X quits\r\n"},
    {"NewPtyWithoutLink", "pty", true, "kolven: COM1 is /dev/pts/[0-9]+; Alt\\+X quits\r\n"},
    {"LoopbackNotOnATerminal", "loopback", false, ""},
    {"DeviceNotOnATerminal", "SLAVE", false, ""},
    {"NewPtyNotOnATerminal", "PTY_LINK", false, "kolven: COM1 is /dev/pts/[0-9]+ \\(link DIR/com1\\)\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, StartHint, ::testing::ValuesIn(hint_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
