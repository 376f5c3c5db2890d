// The real kolven program's command line: what it takes, what it refuses before the
// console is touched, the session log against the screen, and the start hint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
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
using kolven::testing::contents;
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
     "tcp:HOST:PORT, rfc2217:HOST:PORT or unix:PATH)" +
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
     "tcp:HOST:PORT, rfc2217:HOST:PORT or unix:PATH)\n"},
    {"NoPortInTheEnvironment", {}, "tcp:localhost", "kolven: COM1: tcp:localhost: no :PORT after the host\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenUnusableLine, ::testing::ValuesIn(unusable_cases),
                         [](const auto& p) { return std::string(p.param.name); });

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

// The same session logged as the screen got it and as text: the text log is the raw
// one with each line end (CRs, then LF) as LF, a tab as it is, other control bytes as
// ^X, and each line stamped with the local time it began.
std::string local_now() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The log of one session: keys, line bytes with controls and a lone CR, Alt+X.
std::string logged_session(const std::vector<std::string>& log_args, std::string& screen) {
  TempDir dir;
  Pty line = Pty::open_new();
  if (line.slave.empty()) return "no pty";
  const std::string log = dir / "boot.log";
  std::vector<std::string> args{"--log", log};
  args.insert(args.end(), log_args.begin(), log_args.end());
  args.push_back(line.slave);
  Session session(Launch{KOLVEN_BINARY, args, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  if (!session.wait_for(report)) return "no report: " + session.output();
  session.type("ab\r");
  std::string sent;
  if (!kolven::testing::read_until(line.master.get(), sent, "ab\r")) return "keys not sent: " + sent;
  kolven::testing::write_all(line.master.get(),
                             std::string_view("boot\r\n\x1b[1mbold\x1b[0m\t\0end\r\n50%\r60%\n", 33));
  if (!session.wait_for("60%\r\n")) return "not shown: " + session.output();
  session.type(alt_x);
  if (session.wait_exit() != 0) return "not ended by Alt+X";
  screen = session.output();
  return contents(log);
}

TEST(KolvenSessionLog, AsTextIsTheRawLogStampedLineByLine) {
  unset_every_port();
  std::string raw_screen;
  std::string text_screen;
  const std::string raw = logged_session({}, raw_screen);
  EXPECT_EQ(raw, raw_screen) << "raw, the default: byte for byte";
  EXPECT_EQ(logged_session({"--log-format=raw"}, raw_screen), raw_screen);
  const std::string before = local_now();
  const std::string text = logged_session({"--log-format", "text"}, text_screen);
  const std::string after = local_now();
  EXPECT_EQ(text_screen, raw_screen) << "the screen is the same in both";
  std::string unstamped;
  std::istringstream lines(text);
  const std::regex stamp("^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})\\.[0-9]{3} ");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, stamp)) << "a line without its stamp: " << l;
    EXPECT_GE(m[1].str(), before) << l;
    EXPECT_LE(m[1].str(), after) << l;
    unstamped += l.substr(m[0].length()) + "\n";
  }
  EXPECT_TRUE(text.ends_with("\n")) << text;
  std::string from_raw;  // the raw log read as text by this test's own rules
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const std::size_t crs_end = raw.find_first_not_of('\r', i);
    if (c == '\r' && crs_end != std::string::npos && raw[crs_end] == '\n') {
      from_raw += '\n';
      i = crs_end;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      from_raw += '^';
      from_raw += c == 0x7f ? '?' : static_cast<char>(c + 0x40);
    } else {
      from_raw += static_cast<char>(c);
    }
  }
  EXPECT_EQ(unstamped, from_raw);
  EXPECT_NE(unstamped.find("ab^Mboot\n^[[1mbold^[[0m\t^@end\n50%^M60%\n"), std::string::npos) << unstamped;
}

// At the end the shell's prompt starts on a line of its own: a line end on standard
// error when the screen's last byte was no line end; standard output (here its log)
// keeps the bytes the program gave it.
struct PromptCase {
  const char* name;
  const char* from_line;  // sent by the far end before Alt+X
  bool errors_on_terminal;
  std::string screen_end;  // what the terminal shows last
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class ShellPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(ShellPrompt, StartsOnALineOfItsOwn) {
  unset_every_port();
  const PromptCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string log = dir / "screen.log";
  Launch launch{KOLVEN_BINARY, {"--log", log, line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = c.errors_on_terminal;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  kolven::testing::write_all(line.master.get(), c.from_line);
  std::string shown = c.from_line;
  if (shown.ends_with('\n')) shown.insert(shown.size() - 1, "\r");
  ASSERT_TRUE(session.wait_for(report + shown)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_TRUE(session.output().ends_with(report + c.screen_end)) << session.output();
  EXPECT_EQ(contents(log), report + shown) << "standard output's own bytes";
}

const PromptCase prompt_cases[] = {
    {"AfterAnOpenLine", "login: ", true, "login: \r\n"},
    {"AfterAnEndedLine", "bye\n", true, "bye\r\n"},
    {"AfterACarriageReturn", "50%\r", true, "50%\r\r\n"},
    {"NotWhenStandardErrorIsElsewhere", "login: ", false, "login: "},
};
INSTANTIATE_TEST_SUITE_P(Kolven, ShellPrompt, ::testing::ValuesIn(prompt_cases),
                         [](const auto& p) { return std::string(p.param.name); });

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
