// The real kolven program's command line: what it takes, and what it refuses before the
// console is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::no_port;
using kolven::testing::report;
using kolven::testing::Launch;
using kolven::testing::Output;
using kolven::testing::Session;
using kolven::testing::TempDir;
using kolven::testing::unset_every_port;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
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
  for (const std::string& a : c.args) {
    // A device name that is not there here: looked for, never opened.
    if (a.starts_with("tty") && exists("/dev/" + a)) GTEST_SKIP() << "/dev/" << a << " is there on this machine";
    if (a == "console" && !exists("/dev/console")) GTEST_SKIP() << "this machine has no /dev/console";
  }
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
    EXPECT_TRUE(session.output().starts_with("Usage: kolven [OPTION]... [LINE]\n")) << session.output();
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
    {"OtherTerminalsSpeedOption",
     {"-b", "115200", "DIR/ttyUSB9"},
     2,
     "",
     "kolven: -b: COM1 is fixed at 14400 8N1 here" + see_help},
    {"OtherTerminalsLongSpeedOption",
     {"--baud=14400", "--help"},
     2,
     "",
     "kolven: --baud=14400: COM1 is fixed at 14400 8N1 here" + see_help},
    {"OtherTerminalsFramingOption",
     {"loopback", "--parity", "even"},
     2,
     "",
     "kolven: --parity: COM1 is fixed at 14400 8N1 here" + see_help},
    {"UnknownLongOption", {"--bogus=14400", "--help"}, 2, "", "kolven: unknown option --bogus=14400" + see_help},
    {"KindOneSlipAway",
     {"tpc:127.0.0.1:1"},
     2,
     "",
     "kolven: unknown line type \"tpc\": did you mean tcp:127.0.0.1:1?" + see_help},
    {"BareKindOneSlipAway", {"loopbak"}, 2, "", "kolven: unknown line \"loopbak\": did you mean loopback?" + see_help},
    // A device under /dev that the opening rule refuses is not offered (looked at, not opened).
    {"NoTerminalUnderDev",
     {"null"},
     2,
     "",
     "kolven: unknown line \"null\": /dev/null is not a terminal device" + see_help},
    {"SystemConsoleUnderDev",
     {"console"},
     2,
     "",
     "kolven: unknown line \"console\": /dev/console is the system console" + see_help},
    {"PtyMultiplexerUnderDev",
     {"ptmx"},
     2,
     "",
     "kolven: unknown line \"ptmx\": /dev/ptmx is the pseudo-terminal multiplexer, not a line (pty makes a "
     "terminal for another program)" +
         see_help},
    {"SocketWithAPath",
     {"socket:DIR/vm.sock"},
     2,
     "",
     "kolven: unknown line type \"socket\": did you mean unix:DIR/vm.sock?" + see_help},
    {"LogFormatWithoutLog",
     {"--log-format", "text", "loopback"},
     2,
     "",
     "kolven: --log-format needs --log FILE" + see_help},
    {"LogFormatUnknown",
     {"--log", "DIR/boot.log", "--log-format=html"},
     2,
     "",
     "kolven: --log-format takes raw, text, line or hex, not html" + see_help},
    {"SecondLine", {"loopback", "DIR/ttyUSB9"}, 2, "", "kolven: a second LINE, DIR/ttyUSB9: COM1 takes one" + see_help},
    {"LogWithoutFile", {"loopback", "--log"}, 2, "", "kolven: --log needs a FILE" + see_help},
    {"LogTwice", {"--log", "DIR/boot.log", "--log", "DIR/other.log"}, 2, "", "kolven: --log given twice" + see_help},
    {"ExitAfterNotANumber",
     {"--exit-after", "soon", "loopback"},
     2,
     "",
     "kolven: --exit-after takes milliseconds from 0 to 86400000, not soon" + see_help},
    {"ExitAfterNegative",
     {"--exit-after=-5", "loopback"},
     2,
     "",
     "kolven: --exit-after takes milliseconds from 0 to 86400000, not -5" + see_help},
    {"ExitAfterAbsurdlyLarge",
     {"--exit-after", "99999999999999999999", "loopback"},
     2,
     "",
     "kolven: --exit-after takes milliseconds from 0 to 86400000, not 99999999999999999999" + see_help},
    {"ExitAfterWithoutMs",
     {"loopback", "--exit-after"},
     2,
     "",
     "kolven: --exit-after takes milliseconds from 0 to 86400000" + see_help},
    // What other terminals' users type, and a slip of ours.
    {"OtherTerminalsListOption", {"-l"}, 2, "", "kolven: -l: did you mean --list?" + see_help},
    {"OtherTerminalsExitOption",
     {"-x", "1500", "loopback"},
     2,
     "",
     "kolven: -x: did you mean --exit-after MS?" + see_help},
    {"OtherTerminalsLogOption",
     {"--logfile", "DIR/boot.log"},
     2,
     "",
     "kolven: --logfile: did you mean --log FILE?" + see_help},
    {"OtherTerminalsTimestampOption", {"-t"}, 2, "", "kolven: -t: did you mean --log-format text?" + see_help},
    {"OtherTerminalsEscapeOption", {"-e", "x"}, 2, "", "kolven: -e: the quit key is fixed: Alt+X (Esc x)" + see_help},
    {"OtherTerminalsEchoOption", {"--echo", "loopback"}, 2, "", "kolven: --echo: the echo is always on" + see_help},
    {"OtherTerminalsDataBitsOption",
     {"-d", "8", "loopback"},
     2,
     "",
     "kolven: -d: COM1 is fixed at 14400 8N1 here" + see_help},
    {"SlipOfARealOption", {"--exit-afer", "1500"}, 2, "", "kolven: --exit-afer: did you mean --exit-after?" + see_help},
    // A LINE that can never be a line.
    {"LineWithoutPort", {"tcp:localhost"}, 2, "", "kolven: line \"tcp:localhost\": no :PORT after the host" + see_help},
    {"LineWithoutPortWithWait",
     {"--wait", "tcp:127.0.0.1"},
     2,
     "",
     "kolven: line \"tcp:127.0.0.1\": no :PORT after the host" + see_help},
    {"LineAsAUrl",
     {"tcp://127.0.0.1:4000"},
     2,
     "",
     "kolven: unknown line \"tcp://127.0.0.1:4000\": did you mean tcp:127.0.0.1:4000?" + see_help},
    {"LineAsASocketUrl",
     {"socket://127.0.0.1:4000"},
     2,
     "",
     "kolven: unknown line \"socket://127.0.0.1:4000\": did you mean tcp:127.0.0.1:4000?" + see_help},
    {"ComPortAsLine",
     {"COM1"},
     2,
     "",
     "kolven: unknown line \"COM1\": COM1 is what LINE plugs in: give a device, pty or a server" + see_help},
    {"BareDeviceNameThatIsNotThere",
     {"ttyKolvenNone7"},
     2,
     "",
     "kolven: unknown line \"ttyKolvenNone7\": there is no device /dev/ttyKolvenNone7 (kolven --list shows the serial "
     "lines; "
     "--wait /dev/ttyKolvenNone7 waits for one)" +
         see_help},
    {"UnknownLineType",
     {"foo:bar"},
     2,
     "",
     "kolven: unknown line type \"foo\" (expected a device path, none, loopback, pty, pty:LINK, "
     "tcp:HOST:PORT, rfc2217:HOST:PORT, unix:PATH or replay:FILE)" +
         see_help},
    {"LogInAMissingDirectory",
     {"--log", "DIR/missing/boot.log", "loopback"},
     1,
     "",
     "kolven: log file DIR/missing/boot.log: cannot open: No such file or directory\n"},
    {"LogOnADirectory", {"--log=DIR", "loopback"}, 1, "", "kolven: log file DIR: cannot open: Is a directory\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, Arguments, ::testing::ValuesIn(argument_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// This machine's own lines: whatever it has, the list is read without opening any of
// them, and said on standard output.
TEST(KolvenList, ShowsThisMachinesSerialLinesAndEnds) {
  unset_every_port();
  Launch launch{KOLVEN_BINARY, {"--list"}, {}};
  launch.output = Output::pipe;
  Session session(launch);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "");
  const std::string& out = session.output();
  EXPECT_TRUE(out == "no serial lines found\n" || out.starts_with("Serial devices (driver, lock):\n") ||
              out.starts_with("By id (/dev/serial/by-id):\n"))
      << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

// The form the bash completion reads: paths alone, one a line.
TEST(KolvenList, NamesAreThePathsOfThisMachinesSerialLinesOneALine) {
  unset_every_port();
  Launch launch{KOLVEN_BINARY, {"--list=names"}, {}};
  launch.output = Output::pipe;
  Session session(launch);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "");
  std::istringstream lines(session.output());
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("/dev/")) << line;
  EXPECT_TRUE(session.output().empty() || session.output().ends_with("\n")) << session.output();
}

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

// A LINE that is well formed but not there, and a KOLVEN_COM1 that can never be a line:
// one line on standard error, then the program's own set-up error.
struct UnusableCase {
  const char* name;
  std::vector<std::string> args;  // "DIR" stands for the test's directory
  std::string com1;               // KOLVEN_COM1
  std::string err;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class KolvenUnusableLine : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(KolvenUnusableLine, IsSaidThenTheProgramsOwnSetUpError) {
  unset_every_port();
  const UnusableCase& c = GetParam();
  TempDir dir;
  const auto in_dir = [&](std::string text) {
    if (const auto at = text.find("DIR"); at != std::string::npos) text.replace(at, 3, dir.path());
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(in_dir(a));
  Session session(Launch{KOLVEN_BINARY, args, {"KOLVEN_COM1=" + c.com1, "KOLVEN_LOCK_DIR=" + dir.path()}});
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.output(), no_port);
  EXPECT_EQ(session.errors(), in_dir(c.err));
}

const UnusableCase unusable_cases[] = {
    {"MissingDeviceOnTheCommandLine",
     {"DIR/ttyUSB9"},
     "loopback",
     "kolven: COM1: DIR/ttyUSB9: cannot open: No such file or directory\n"},
    {"MissingSocketOnTheCommandLine",
     {"unix:DIR/vm.sock"},
     "loopback",
     "kolven: COM1: unix:DIR/vm.sock: cannot connect: No such file or directory\n"},
    {"NeverALineInTheEnvironment",
     {},
     "foo:bar",
     "kolven: COM1: foo:bar: unknown line type \"foo\" (expected a device path, none, loopback, pty, pty:LINK, "
     "tcp:HOST:PORT, rfc2217:HOST:PORT, unix:PATH or replay:FILE)\n"},
    {"NoPortInTheEnvironment", {}, "tcp:localhost", "kolven: COM1: tcp:localhost: no :PORT after the host\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenUnusableLine, ::testing::ValuesIn(unusable_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
