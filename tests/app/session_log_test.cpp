// The real kolven program's session log of the line: the device's bytes exactly
// (--log-format line), a timed trace of both directions (--log-format hex), and the
// text log's notes of a line lost and back, its tabs and its bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <chrono>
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

// Whether the file at `path` comes to hold `needle` within `seconds`.
bool file_shows(const std::string& path, const std::string& needle, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (contents(path).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void unset_every_port() {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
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

}  // namespace
