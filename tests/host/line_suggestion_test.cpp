// What a LINE that names no kind of line was likely meant to be.
#include "platform/host/lines/line_suggestion.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/session.h"

namespace {

using kolven::testing::TempDir;

struct Case {
  const char* name;
  std::string value;
  std::string meant;  // "" for none; "DEV" stands for the test's device directory
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineSuggestion : public ::testing::TestWithParam<Case> {};

// The device directory is the test's: ttyUSB0 is a link to a pty of the test's own (a
// terminal the opening rule takes), notes a regular file, shm a directory; console,
// tty, ptmx and null are links to devices that the rule refuses (looked at, not opened).
TEST_P(LineSuggestion, IsAKindOneSlipAwayOrADeviceUnderDevThatWouldBeTaken) {
  TempDir dev;
  const auto line = kolven::testing::Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  ASSERT_EQ(symlink(line.slave.c_str(), (dev / "ttyUSB0").c_str()), 0);
  for (const char* refused : {"console", "tty", "ptmx", "null"})
    ASSERT_EQ(symlink(("/dev/" + std::string(refused)).c_str(), (dev / refused).c_str()), 0);
  std::ofstream(dev / "notes") << "not a device\n";
  ASSERT_EQ(mkdir((dev / "shm").c_str(), 0700), 0);
  std::string meant = GetParam().meant;
  if (meant.starts_with("DEV")) meant.replace(0, 3, dev.path());
  const auto suggested = host::suggested_line(GetParam().value, dev.path());
  EXPECT_EQ(suggested.value_or(""), meant) << GetParam().value;
}

const Case cases[] = {
    {"SwappedLetters", "tpc:host:1", "tcp:host:1"},
    {"OtherCase", "Tcp:host:1", "tcp:host:1"},
    {"LetterMissing", "rfc227:[::1]:4002", "rfc2217:[::1]:4002"},
    {"TwoSlipsInALongKind", "rcf227:server:4002", "rfc2217:server:4002"},
    {"UnixSlip", "unixx:/tmp/vm.sock", "unix:/tmp/vm.sock"},
    {"PtySlip", "pyt:/tmp/com1", "pty:/tmp/com1"},
    {"KindWithNothingAfter", "tpc:", "tcp:"},
    {"BareSlip", "loopbak", "loopback"},
    {"BareTwoSlips", "lopbak", "loopback"},
    {"NoneSlip", "nnoe", "none"},
    {"DeviceWithoutDev", "ttyUSB0", "DEV/ttyUSB0"},
    {"SystemConsoleIsNoLine", "console", ""},
    {"OwnTerminalIsNoLine", "tty", ""},
    {"PtyMultiplexerIsNoLine", "ptmx", ""},
    {"NullIsNoLine", "null", ""},
    {"RegularFileIsNoDevice", "notes", ""},
    {"DirectoryIsNoDevice", "shm", ""},
    {"DotIsNoDevice", ".", ""},
    {"MissingDevice", "ttyUSB7", ""},
    {"SocketWithAPath", "socket:/run/vm/serial0", "unix:/run/vm/serial0"},
    {"SocketUrlWithAPath", "socket:///run/vm/serial0", "unix:/run/vm/serial0"},
    {"SocketWithARelativePath", "Socket:./vm.sock", "unix:./vm.sock"},
    {"SocketWithHostAndPort", "socket:host:1", "tcp:host:1"},
    {"NothingClose", "foo:bar", ""},
    {"TwoSlipsInAShortKind", "tpx:host:1", ""},
    {"RightKindWrongRest", "tcp:host:0", ""},
    {"Understood", "loopback", ""},
    {"UnderstoodTcp", "tcp:host:1", ""},
    {"Empty", "", ""},
    {"DevicePath", "./ttyUSB0", ""},
    {"VeryLongWord", std::string(300, 'l') + ":x", ""},
};
INSTANTIATE_TEST_SUITE_P(Values, LineSuggestion, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
