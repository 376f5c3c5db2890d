// The real kolven program's session log: the screen's bytes on every way out, a log that
// stops taking them, the log as stamped text, the device's bytes exactly (--log-format
// line), a timed trace of both directions (--log-format hex), and the text log's notes
// of a line lost and back, its tabs and its bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"
#include "support/socket.h"

namespace {

using kolven::testing::accept_within;
using kolven::testing::alt_x;
using kolven::testing::contents;
using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::listen_at;
using kolven::testing::Pty;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;
using kolven::testing::unset_every_port;

// Whether the file at `path` comes to hold `needle` within `seconds`.
bool file_shows(const std::string& path, const std::string& needle, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (contents(path).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string every_byte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

// Each UTF-8 sequence whole, and no byte that could not be in one.
bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(KolvenLineLog, IsTheBytesTheDeviceSentExactly) {
  unset_every_port();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string log = dir / "capture.bin";
  Session session(
      Launch{KOLVEN_BINARY, {"--log", log, "--log-format", "line", line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type("AT\r");
  std::string sent;
  ASSERT_TRUE(kolven::testing::read_until(line.master.get(), sent, "AT\r")) << sent;
  const std::string device = "\r\nOK\r\n" + every_byte() + "end\r\n";
  kolven::testing::write_all(line.master.get(), device);
  ASSERT_TRUE(file_shows(log, "end\r\n")) << contents(log).size() << " bytes logged";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(contents(log), device) << "no banner, no report, no echo, no CR added";
  EXPECT_TRUE(session.output().starts_with(report + "AT\r")) << "the screen as ever: " << session.output();
}

// A row: the stamp to the microsecond, the direction, the hex columns, the ASCII.
const std::regex row_layout("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} (.) (.*)$");

TEST(KolvenHexLog, TracesAKeyAndItsReplyThenTheLoss) {
  unset_every_port();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string log = dir / "trace.txt";
  Session session(
      Launch{KOLVEN_BINARY, {"--log", log, "--log-format=hex", line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type("A");
  std::string sent;
  ASSERT_TRUE(kolven::testing::read_until(line.master.get(), sent, "A")) << sent;
  kolven::testing::write_all(line.master.get(), "OK\r\n");
  ASSERT_TRUE(session.wait_for("OK\r\r\n")) << session.output();
  ASSERT_TRUE(file_shows(log, "OK..\n")) << contents(log);
  line.master.reset();  // the far end goes
  ASSERT_TRUE(file_shows(log, "! COM1: line lost: ")) << contents(log);
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();

  std::vector<std::string> rows;
  std::istringstream in(contents(log));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, row_layout)) << "not a row: " << l;
    rows.push_back(m[1].str() + " " + m[2].str());
  }
  const std::string pad(16 * 3 - 12, ' ');
  ASSERT_GE(rows.size(), 3U) << contents(log);
  EXPECT_EQ(rows[0], "> 41 " + std::string(16 * 3 - 3, ' ') + " A");
  EXPECT_EQ(rows[1], "< 4f 4b 0d 0a " + pad + " OK..");
  EXPECT_TRUE(rows[2].starts_with("! COM1: line lost: ")) << rows[2];
  for (std::size_t i = 3; i < rows.size(); ++i) EXPECT_TRUE(rows[i].starts_with("! COM1: ")) << rows[i];
  EXPECT_EQ(session.output().find("COM1"), std::string::npos) << "nothing new on the screen: " << session.output();
}

// What a reader of the text log looks for: the line lost, back and what was not sent as
// stamped lines of their own; a tab as a tab; Latin-1 text as \xHH, the file valid UTF-8.
TEST(KolvenTextLog, NotesTheLineLostAndBackAndStaysUtf8) {
  unset_every_port();
  TempDir dir;
  const std::string path = dir / "serial.sock";
  Fd listener = listen_at(path);
  ASSERT_GE(listener.get(), 0) << path;
  const std::string log = dir / "boot.log";
  Session session(
      Launch{KOLVEN_BINARY, {"--log", log, "--log-format", "text", "unix:" + path}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  Fd peer = accept_within(listener, 10000);
  ASSERT_GE(peer.get(), 0) << "kolven did not connect: " << session.errors();
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  kolven::testing::write_all(peer.get(), "caf\xe9\tcr\xc3\xa8me\r\nhalf");
  ASSERT_TRUE(session.wait_for("half")) << session.output();

  listener.reset();
  unlink(path.c_str());
  peer.reset();
  ASSERT_TRUE(session.errors_show("line lost")) << session.errors();
  session.type("a");
  ASSERT_TRUE(session.wait_for("halfa")) << session.output();
  listener = listen_at(path);
  ASSERT_GE(listener.get(), 0) << path;
  peer = accept_within(listener, 10000);
  ASSERT_GE(peer.get(), 0) << "kolven did not connect again: " << session.errors();
  ASSERT_TRUE(session.errors_show("was not sent")) << session.errors();
  kolven::testing::write_all(peer.get(), "again\r\n");
  ASSERT_TRUE(session.wait_for("again")) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();

  const std::string text = contents(log);
  EXPECT_TRUE(valid_utf8(text)) << text;
  std::string unstamped;
  std::istringstream lines(text);
  const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, stamp)) << "a line without its stamp: " << l;
    unstamped += l.substr(m[0].length()) + "\n";
  }
  const std::string expected_end =
      "caf\\xE9\tcr\xc3\xa8me\n"
      "half\n"
      "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n"
      "a\n"
      "kolven: COM1: line back\n"
      "kolven: COM1: 1 byte typed while the line was lost was not sent\n"
      "again\n";
  EXPECT_TRUE(unstamped.ends_with(expected_end)) << unstamped;
  EXPECT_EQ(session.output().find("kolven:"), std::string::npos) << "the notes on standard error only";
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

}  // namespace
