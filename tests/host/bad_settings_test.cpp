// Values of KOLVEN_COM1 that give no line: each writes one line naming the port, the
// value and the reason, and the address then reads as no UART.
#include <sys/stat.h>

#include "host_fixture.h"
#include "support/param_name.h"

namespace host::testing {
namespace {

// One row of the table: the text for KOLVEN_COM1 and the tail of the message expected for it. The
// test itself puts the program name, the port and the value in front.
struct BadValue {
  std::string value;  // "@" stands for the test's temporary directory
  std::string reason;
};

const std::string known =
    " (expected a device path, none, loopback, pty, pty:LINK, tcp:HOST:PORT, rfc2217:HOST:PORT, unix:PATH or "
    "replay:FILE)";

std::string with_dir(std::string text, const std::string& dir) {
  // The search resumes behind the inserted directory, so an @ in the directory's own name is not
  // replaced again, which would never end. With /tmp/x, "@/file" becomes "/tmp/x/file" and the
  // search goes on at index 6.
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

// Has to stay in the namespace of BadValue, where GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(const BadValue& v, std::ostream* os) { *os << v.value; }

class BadSettingTest : public HostLineTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadSettingTest, OneLineNamesPortValueAndReasonAndNoUartAnswers) {
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // line is opened. "@/missing" is deliberately not made.
  std::ofstream(dir / "file") << "not a device";
  ::mkdir((dir / "directory").c_str(), 0700);
  const std::string value = with_dir(GetParam().value, dir.path());

  EXPECT_FALSE(plug(value));
  for (std::uint8_t offset = 0; offset < 8; ++offset) {
    EXPECT_EQ(in(at(offset)), 0xFF) << "offset " << unsigned{offset} << ": no UART at the address";
  }
  // Compares the whole capture, so a second message or a lost newline fails too.
  EXPECT_EQ(err.text(), "kolven: COM1: " + value + ": " + with_dir(GetParam().reason, dir.path()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadSettingTest,
    ::testing::Values(
        BadValue{"tcp:", "no HOST:PORT after tcp:"}, BadValue{"tcp:localhost", "no :PORT after the host"},
        BadValue{"tcp:localhost:", "no port after the host"}, BadValue{"tcp:localhost:99999", "port out of range"},
        BadValue{"tcp:localhost:0", "port out of range"}, BadValue{"tcp:localhost:12ab", "port is not a number"},
        BadValue{"tcp::80", "no host before the port"}, BadValue{"tcp:[::1", "no ']' after the IPv6 address"},
        BadValue{"tcp:::1:80", "an IPv6 address goes in brackets: tcp:[ADDRESS]:PORT"},
        BadValue{"pty:", "no link name after pty:"}, BadValue{"unix:", "no socket path after unix:"},
        BadValue{"unix:@/missing.sock", "cannot connect: No such file or directory"},
        BadValue{"foo:bar", "unknown line type \"foo\"" + known}, BadValue{"ttyUSB0", "unknown line" + known},
        BadValue{"@/missing", "cannot open: No such file or directory"},
        BadValue{"@/file", "it is not a terminal device"}, BadValue{"@/directory", "it is not a terminal device"},
        BadValue{"/dev/null", "it is not a terminal device"}),
    kolven::testing::PrintedName{});

TEST_F(HostLineTest, UnsetVariableSaysHowToPlugThePortInAndEmptyOrNoneIsQuiet) {
  plug_from_env();
  EXPECT_EQ(in(at(0)), 0xFF);
  EXPECT_EQ(err.text(),
            "kolven: COM1: nothing plugged in (no LINE given and KOLVEN_COM1 not set; see kolven --help)\n");
  for (const char* quiet : {"", "none"}) {
    // Only the board starts afresh for each value. The captured text goes on growing, which is why
    // the last check still expects the first message, once.
    pc::board().reset();
    EXPECT_FALSE(plug(quiet));
  }
  EXPECT_EQ(err.text(), "kolven: COM1: nothing plugged in (no LINE given and KOLVEN_COM1 not set; see kolven --help)\n")
      << "nothing more for an empty value or none";
}

}  // namespace
}  // namespace host::testing
