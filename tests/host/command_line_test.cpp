// How kolven's arguments are read, apart from acting on them.
#include "platform/host/process/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using host::Command;
namespace command = host::command;

// What a command line comes to, written for comparison.
std::string described(const Command& c) {
  if (std::holds_alternative<command::Help>(c)) return "help";
  if (std::holds_alternative<command::Version>(c)) return "version";
  if (const auto* r = std::get_if<command::Refused>(&c)) return "refused: " + r->reason;
  const auto& run = std::get<command::Run>(c);
  return "run line=" + run.line.value_or("(none)") + " log=" + run.log.value_or("(none)");
}

struct Case {
  std::vector<const char*> args;
  std::string expected;
};

TEST(CommandLine, IsReadLeftToRightAndTheFirstDecisiveArgumentWins) {
  const Case cases[] = {
      {{}, "run line=(none) log=(none)"},
      {{"/dev/ttyUSB0"}, "run line=/dev/ttyUSB0 log=(none)"},
      {{"--log", "boot.txt", "tcp:[::1]:4001"}, "run line=tcp:[::1]:4001 log=boot.txt"},
      {{"pty:/tmp/com1", "--log", "boot.txt"}, "run line=pty:/tmp/com1 log=boot.txt"},
      {{"--log=boot.txt"}, "run line=(none) log=boot.txt"},
      {{"--log=-odd"}, "run line=(none) log=-odd"},
      {{"--", "-odd"}, "run line=-odd log=(none)"},
      {{""}, "run line= log=(none)"},  // as an empty KOLVEN_COM1: nothing plugged in
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"loopback", "--help"}, "help"},
      {{"--help", "--bogus"}, "help"},
      {{"-V"}, "version"},
      {{"--version", "a", "b"}, "version"},
      {{"-b", "115200", "/dev/ttyUSB0"}, "refused: unknown option -b"},
      {{"--bogus", "--help"}, "refused: unknown option --bogus"},
      {{"--help=x"}, "refused: unknown option --help=x"},
      {{"-\x1b[2J"}, "refused: unknown option -\\x1b[2J"},
      {{"loopback", "/dev/ttyUSB0"}, "refused: a second LINE, /dev/ttyUSB0: COM1 takes one"},
      {{"--log"}, "refused: --log needs a FILE"},
      {{"--log="}, "refused: --log needs a FILE"},
      {{"--log", ""}, "refused: --log needs a FILE"},
      {{"--log", "--help"}, "refused: --log needs a FILE"},
      {{"--log", "a", "--log=b"}, "refused: --log given twice"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    EXPECT_EQ(described(host::parse_command_line(c.args)), c.expected) << "kolven" << shown;
  }
}

// --wait and --exit-after, apart from the rest: what each run takes.
TEST(CommandLine, TakesWaitAndExitAfterMilliseconds) {
  struct Timing {
    std::vector<const char*> args;
    std::string expected;
  };
  const auto timing = [](const Command& c) -> std::string {
    const auto* run = std::get_if<command::Run>(&c);
    if (run == nullptr) return described(c);
    return std::string(run->wait ? "wait" : "no wait") + " exit_after=" +
           (run->exit_after ? std::to_string(run->exit_after->count()) : std::string("(none)"));
  };
  const Timing cases[] = {
      {{"loopback"}, "no wait exit_after=(none)"},
      {{"--wait", "/dev/ttyUSB0"}, "wait exit_after=(none)"},
      {{"--wait", "--wait"}, "wait exit_after=(none)"},
      {{"--exit-after", "0"}, "no wait exit_after=0"},
      {{"--exit-after=86400000", "--wait"}, "wait exit_after=86400000"},
      {{"--exit-after", "007"}, "no wait exit_after=7"},
      {{"--exit-after", "86400001"}, "refused: --exit-after takes milliseconds from 0 to 86400000, not 86400001"},
      {{"--exit-after", "-0"}, "refused: --exit-after takes milliseconds from 0 to 86400000"},
      {{"--exit-after=-0"}, "refused: --exit-after takes milliseconds from 0 to 86400000, not -0"},
      {{"--exit-after=+5"}, "refused: --exit-after takes milliseconds from 0 to 86400000, not +5"},
      {{"--exit-after=1.5"}, "refused: --exit-after takes milliseconds from 0 to 86400000, not 1.5"},
      {{"--exit-after="}, "refused: --exit-after takes milliseconds from 0 to 86400000"},
      {{"--exit-after", "1", "--exit-after", "2"}, "refused: --exit-after given twice"},
      {{"--exit-after", "--help"}, "refused: --exit-after takes milliseconds from 0 to 86400000"},
      {{"--wait=yes"}, "refused: unknown option --wait=yes"},
  };
  for (const Timing& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    EXPECT_EQ(timing(host::parse_command_line(c.args)), c.expected) << "kolven" << shown;
  }
}

TEST(CommandLine, HelpNamesEveryKindOfLineTheVariablesTheQuitKeyAndTheStatuses) {
  const std::string usage(host::usage_text());
  EXPECT_TRUE(usage.starts_with("Usage: kolven [--log FILE] [LINE]\n")) << usage;
  for (const char* needed : {"pty[:LINK]", "tcp:HOST:PORT", "rfc2217:HOST:PORT", "unix:PATH", "loopback", "none", "/dev/", "--log FILE",
                             "--wait", "--exit-after MS", "--help", "--version", "KOLVEN_COM1", "KOLVEN_LOCK_DIR", "Alt+X", "Exit status", "man kolven"}) {
    EXPECT_NE(usage.find(needed), std::string::npos) << needed;
  }
  for (std::size_t start = 0; start < usage.size();) {
    const std::size_t end = usage.find('\n', start);
    EXPECT_LE(end - start, 80U) << "a line wider than a terminal: " << usage.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(host::version_text(), "kolven 3.0, 18 Septembre 1997\n");
}

}  // namespace
