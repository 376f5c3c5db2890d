// How kolven's arguments are read, apart from acting on them.
#include "platform/host/process/command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/session.h"

namespace {

using host::Command;
namespace command = host::command;

// What a command line comes to, written for comparison.
std::string described(const Command& c) {
  if (std::holds_alternative<command::Help>(c)) return "help";
  if (std::holds_alternative<command::Version>(c)) return "version";
  if (const auto* r = std::get_if<command::Refused>(&c)) return "refused: " + r->reason;
  if (const auto* list = std::get_if<command::List>(&c)) return list->names ? "list names" : "list";
  const auto& run = std::get<command::Run>(c);
  std::string text = "run line=" + (run.line ? run.line->value : "(none)") + " log=" + run.log.value_or("(none)");
  constexpr std::array<const char*, 4> formats = {" raw", " text", " line", " hex"};
  if (run.log_format) text += formats.at(static_cast<std::size_t>(*run.log_format));
  if (run.share) text += " share=" + *run.share;
  return text;
}

struct Case {
  // Without the program's own name: an empty list is kolven started with no arguments.
  std::vector<const char*> args;
  std::string expected;
};

TEST(CommandLine, IsReadLeftToRightAndTheFirstDecisiveArgumentWins) {
  const Case cases[] = {
      {{}, "run line=(none) log=(none)"},
      {{"/tmp/adapter0"}, "run line=/tmp/adapter0 log=(none)"},
      {{"--log", "boot.txt", "tcp:[::1]:4001"}, "run line=tcp:[::1]:4001 log=boot.txt"},
      {{"pty:/tmp/com1", "--log", "boot.txt"}, "run line=pty:/tmp/com1 log=boot.txt"},
      {{"--log=boot.txt"}, "run line=(none) log=boot.txt"},
      {{"--log=-odd"}, "run line=(none) log=-odd"},
      {{"--", "-odd/adapter0"}, "run line=-odd/adapter0 log=(none)"},
      {{""}, "run line= log=(none)"},  // as an empty KOLVEN_COM1: nothing plugged in
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"loopback", "--help"}, "help"},
      {{"--help", "--bogus"}, "help"},
      {{"-V"}, "version"},
      {{"--version", "a", "b"}, "version"},
      {{"--bogus", "--help"}, "refused: unknown option --bogus"},
      {{"--help=x"}, "refused: unknown option --help=x"},
      {{"-\x1b[2J"}, "refused: unknown option -\\x1b[2J"},
      {{"loopback", "/tmp/adapter0"}, "refused: a second LINE, /tmp/adapter0: COM1 takes one"},
      {{"--log"}, "refused: --log needs a FILE"},
      {{"--log="}, "refused: --log needs a FILE"},
      {{"--log", ""}, "refused: --log needs a FILE"},
      {{"--log", "--help"}, "refused: --log needs a FILE"},
      {{"--log", "a", "--log=b"}, "refused: --log given twice"},
      {{"--list"}, "list"},
      {{"loopback", "--list", "--help"}, "list"},
      {{"--list=x"}, "refused: unknown option --list=x"},
      {{"--list=names"}, "list names"},  // the completion's
      {{"--list=names", "--help"}, "list names"},
      {{"--list=name"}, "refused: unknown option --list=name"},
      {{"--log", "a", "--log-format", "text"}, "run line=(none) log=a text"},
      {{"--log-format=raw", "--log=a", "loopback"}, "run line=loopback log=a raw"},
      {{"--log", "a", "--log-format=line"}, "run line=(none) log=a line"},
      {{"--log", "a", "--log-format", "hex"}, "run line=(none) log=a hex"},
      {{"--log-format", "--log", "a"}, "refused: --log-format takes raw, text, line or hex"},
      {{"--log-format=TEXT"}, "refused: --log-format takes raw, text, line or hex, not TEXT"},
      {{"--log-format=text", "--log-format=raw"}, "refused: --log-format given twice"},
      {{"--share", "unix:/tmp/s", "loopback"}, "run line=loopback log=(none) share=/tmp/s"},
      {{"--share=unix:rel/s"}, "run line=(none) log=(none) share=rel/s"},
      {{"--share=unix:"}, "refused: --share takes unix:PATH, not unix:"},
      {{"--share", "/tmp/s"}, "refused: --share takes unix:PATH, not /tmp/s"},
      {{"--share", "tcp:localhost:4000"}, "refused: --share takes unix:PATH, not tcp:localhost:4000"},
      {{"--share"}, "refused: --share takes unix:PATH"},
      {{"--share", "--help"}, "refused: --share takes unix:PATH"},
      {{"--share=unix:a", "--share=unix:b"}, "refused: --share given twice"},
      // Kinds of line one slip away, as a user types them.
      {{"tpc:host:1"}, "refused: unknown line type \"tpc\": did you mean tcp:host:1?"},
      {{"TCP:[::1]:23"}, "refused: unknown line type \"TCP\": did you mean tcp:[::1]:23?"},
      {{"rfc2271:server:4002"}, "refused: unknown line type \"rfc2271\": did you mean rfc2217:server:4002?"},
      {{"unx:/tmp/s", "--help"}, "refused: unknown line type \"unx\": did you mean unix:/tmp/s?"},
      {{"loopbak"}, "refused: unknown line \"loopbak\": did you mean loopback?"},
      {{"--", "lopback"}, "refused: unknown line \"lopback\": did you mean loopback?"},
      {{"null"}, "refused: unknown line \"null\": /dev/null is not a terminal device"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    EXPECT_EQ(described(host::parse_command_line(c.args)), c.expected) << "kolven" << shown;
  }
}

// A LINE that can never be a line is refused, with what was meant where that can be
// told; one that is well formed is taken, whether it is there or not (the opening says).
// The device directory is the test's: ttyUSB0 is there, as a link to a pty of the
// test's own, and console, tty and ptmx as links to the devices of those names, which
// the opening rule refuses (looked at, never opened). The current directory is the
// test's too, holding D, a link to the pty as socat makes one.
TEST(CommandLine, ALineThatCanNeverBeOneIsRefusedWithWhatWasMeant) {
  kolven::testing::TempDir dev;
  kolven::testing::TempDir here;
  const auto pty = kolven::testing::Pty::open_new();
  ASSERT_FALSE(pty.slave.empty());
  ASSERT_EQ(symlink(pty.slave.c_str(), (dev / "ttyUSB0").c_str()), 0);
  ASSERT_EQ(symlink(pty.slave.c_str(), (here / "D").c_str()), 0);
  for (const char* refused : {"console", "tty", "ptmx"})
    ASSERT_EQ(symlink(("/dev/" + std::string(refused)).c_str(), (dev / refused).c_str()), 0);
  const std::string kinds =
      " (expected a device path, none, loopback, pty, pty:LINK, tcp:HOST:PORT, rfc2217:HOST:PORT, unix:PATH or "
      "replay:FILE)";
  const Case cases[] = {
      {{"tcp:localhost"}, "refused: line \"tcp:localhost\": no :PORT after the host"},
      {{"tcp://127.0.0.1:4000"}, "refused: unknown line \"tcp://127.0.0.1:4000\": did you mean tcp:127.0.0.1:4000?"},
      {{"TCP://[::1]:4000/"}, "refused: unknown line \"TCP://[::1]:4000/\": did you mean tcp:[::1]:4000?"},
      {{"rfc2217://server:4002"}, "refused: unknown line \"rfc2217://server:4002\": did you mean rfc2217:server:4002?"},
      {{"telnet://server:4002"}, "refused: unknown line \"telnet://server:4002\": did you mean rfc2217:server:4002?"},
      {{"socket://10.0.0.5:4001"}, "refused: unknown line \"socket://10.0.0.5:4001\": did you mean tcp:10.0.0.5:4001?"},
      {{"socket:10.0.0.5:4001"}, "refused: unknown line type \"socket\": did you mean tcp:10.0.0.5:4001?"},
      {{"socket:/run/vm/serial0"}, "refused: unknown line type \"socket\": did you mean unix:/run/vm/serial0?"},
      {{"localhost:4001"}, "refused: unknown line \"localhost:4001\": did you mean tcp:localhost:4001?"},
      {{"COM1"}, "refused: unknown line \"COM1\": COM1 is what LINE plugs in: give a device, pty or a server"},
      {{"com2:"}, "refused: unknown line \"com2:\": COM1 is what LINE plugs in: give a device, pty or a server"},
      {{"ttyUSB0"}, "refused: unknown line \"ttyUSB0\": did you mean DEV/ttyUSB0?"},
      // A device there that the opening rule refuses is not offered: why it is refused is said.
      {{"console"}, "refused: unknown line \"console\": /dev/console is the system console"},
      {{"tty"}, "refused: unknown line \"tty\": /dev/tty is the terminal kolven runs on"},
      {{"ptmx"},
       "refused: unknown line \"ptmx\": /dev/ptmx is the pseudo-terminal multiplexer, not a line (pty makes a "
       "terminal for another program)"},
      {{"ttyUSB9"},
       "refused: unknown line \"ttyUSB9\": there is no device DEV/ttyUSB9 (kolven --list shows the serial lines; "
       "--wait DEV/ttyUSB9 waits for one)"},
      {{"foo:bar"}, R"(refused: unknown line type "foo")" + kinds},
      {{"no-such-device-here"}, "refused: line \"no-such-device-here\": unknown line" + kinds},
      {{"--", "-odd"}, "refused: line \"-odd\": unknown line" + kinds},
      {{"tcp:localhost:0"}, "refused: line \"tcp:localhost:0\": port out of range"},
      {{"pty:"}, "refused: line \"pty:\": no link name after pty:"},
      {{"unix:"}, "refused: line \"unix:\": no socket path after unix:"},
      // Well formed: whether it is there is for the opening to say, as in KOLVEN_COM1.
      {{"DEV/ttyUSB9"}, "run line=DEV/ttyUSB9 log=(none)"},
      {{"tcp:127.0.0.1:1"}, "run line=tcp:127.0.0.1:1 log=(none)"},
      {{"unix://tmp/kolven-none.sock"}, "run line=unix://tmp/kolven-none.sock log=(none)"},
      {{"pty:/tmp/kolven-com1"}, "run line=pty:/tmp/kolven-com1 log=(none)"},
      // A bare name that is there in the current directory is that path.
      {{"D"}, "run line=D log=(none)"},
  };
  const auto in_dev = [&](std::string text) {
    for (auto at = text.find("DEV"); at != std::string::npos; at = text.find("DEV", at + dev.path().size()))
      text.replace(at, 3, dev.path());
    return text;
  };
  // A container may have no /dev/console: its link then leads nowhere.
  const bool console_there = access("/dev/console", F_OK) == 0;
  for (const Case& c : cases) {
    if (!console_there && std::string_view(c.args.back()) == "console") continue;
    std::vector<std::string> args;
    for (const char* a : c.args) args.push_back(in_dev(a));
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) argv.push_back(a.c_str());
    EXPECT_EQ(described(host::parse_command_line(argv, {.dev = dev.path(), .here = here.path()})), in_dev(c.expected))
        << "kolven " << args.back();
  }
}

// --wait and --exit-after, apart from the rest: what each run takes.
TEST(CommandLine, TakesWaitAndExitAfterMilliseconds) {
  struct Timing {
    std::vector<const char*> args;
    std::string expected;
  };
  // Whatever is not a run falls back to described(), so refusals can stand in the same table as
  // the timings. Line and log are left out of a run's text, which is why "/tmp/adapter0" does not
  // show up in the expected string.
  const auto timing = [](const Command& c) -> std::string {
    const auto* run = std::get_if<command::Run>(&c);
    if (run == nullptr) return described(c);
    // Zero is a value of its own: "--exit-after 0" gives "exit_after=0", and only a missing option
    // gives "(none)".
    return std::string(run->wait ? "wait" : "no wait") +
           " exit_after=" + (run->exit_after ? std::to_string(run->exit_after->count()) : std::string("(none)"));
  };
  // Both ends of the range are allowed: 86400000, a day in milliseconds, passes and 86400001 is
  // refused. Digits are read as decimal, so 007 is 7, and signs and fractions are refused. A
  // detached "-0" counts as a missing value and is not quoted in the reason, whereas the attached
  // one is. Repeating --wait changes nothing, but a second --exit-after is refused.
  const Timing cases[] = {
      {{"loopback"}, "no wait exit_after=(none)"},
      {{"--wait", "/tmp/adapter0"}, "wait exit_after=(none)"},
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

// Other terminals' options for what is fixed here.
TEST(CommandLine, SpeedAndFramingOptionsSayThatComOneIsFixed) {
  // The option stands first in each row because the reason quotes that argument whole, with any
  // attached value: "--baud=9600" gives "refused: --baud=9600: COM1 is fixed at 14400 8N1 here".
  const std::vector<std::vector<const char*>> cases = {
      {"-b", "115200", "/tmp/adapter0"},
      {"-b9600"},
      {"--baud", "9600"},
      {"--baud=9600"},
      {"--speed=14400"},
      {"--parity", "none"},
      {"--databits=8"},
      {"--stopbits", "1"},
      {"--flow", "none"},
      {"--flow-control=hard"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(described(host::parse_command_line(args)),
              std::string("refused: ") + args.front() + ": COM1 is fixed at 14400 8N1 here")
        << args.front();
  }
  // Sharing the first letters is not enough: "-b9600" is the speed option with its value attached,
  // but "-bogus" is just unknown, as "--baudy" is beside "--baud".
  for (const char* other : {"-bogus", "--baudy", "--flowers"}) {
    EXPECT_EQ(described(host::parse_command_line(std::vector<const char*>{other})),
              std::string("refused: unknown option ") + other);
  }
}

// What other terminals' users type is answered with what it is here; a slip of one of
// ours with what was meant; anything else is unknown.
TEST(CommandLine, OtherTerminalsOptionsAndSlipsOfOursAreAnsweredWithWhatIsMeant) {
  const std::string fixed = ": COM1 is fixed at 14400 8N1 here";
  const Case cases[] = {
      {{"-l"}, "-l: did you mean --list?"},
      {{"-L"}, "-L: did you mean --list?"},
      {{"--list-devices"}, "--list-devices: did you mean --list?"},
      {{"--lst"}, "--lst: did you mean --list?"},
      {{"-x", "1500", "loopback"}, "-x: did you mean --exit-after MS?"},
      {{"-x1500"}, "-x1500: did you mean --exit-after MS?"},
      {{"--exit=1500"}, "--exit=1500: did you mean --exit-after MS?"},
      {{"-g", "boot.txt"}, "-g: did you mean --log FILE?"},
      {{"--logfile", "boot.txt"}, "--logfile: did you mean --log FILE?"},
      {{"--log-file=boot.txt"}, "--log-file=boot.txt: did you mean --log FILE?"},
      {{"-t"}, "-t: did you mean --log-format text?"},
      {{"--timestamp"}, "--timestamp: did you mean --log-format text?"},
      {{"-e", "x"}, "-e: the quit key is fixed: Alt+X (Esc x)"},
      {{"--escape=q"}, "--escape=q: the quit key is fixed: Alt+X (Esc x)"},
      {{"--echo"}, "--echo: the echo is always on"},
      {{"-S", "unix:/tmp/s"}, "-S: did you mean --share unix:PATH?"},
      {{"--socket", "unix:/tmp/s"}, "--socket: did you mean --share unix:PATH?"},
      {{"--socket=unix:/tmp/s"}, "--socket=unix:/tmp/s: did you mean --share unix:PATH?"},
      {{"--shar", "unix:/tmp/s"}, "--shar: did you mean --share?"},
      {{"-c"}, "-c: the echo is always on"},
      {{"-b", "9600"}, "-b" + fixed},
      {{"-d", "8"}, "-d" + fixed},
      {{"-d8"}, "-d8" + fixed},
      {{"-p", "1"}, "-p" + fixed},
      {{"-s", "1"}, "-s" + fixed},
      {{"-f", "n"}, "-f" + fixed},
      {{"-fh"}, "-fh" + fixed},
      {{"-y", "e"}, "-y" + fixed},
      {{"--baudrate=9600"}, "--baudrate=9600" + fixed},
      {{"--data-bits", "7"}, "--data-bits" + fixed},
      {{"--stop-bits", "2"}, "--stop-bits" + fixed},
      // Slips of ours.
      {{"--exit-afer", "1500"}, "--exit-afer: did you mean --exit-after?"},
      {{"--exit-after1500"}, "unknown option --exit-after1500"},
      {{"--log-fromat=text"}, "--log-fromat=text: did you mean --log-format?"},
      {{"--wiat"}, "--wiat: did you mean --wait?"},
      {{"-wait"}, "-wait: did you mean --wait?"},
      {{"--verison"}, "--verison: did you mean --version?"},
      {{"--hepl"}, "--hepl: did you mean --help?"},
      {{"--lists"}, "--lists: did you mean --list?"},
      // Nothing close, or ours with a value it does not take.
      {{"--bogus"}, "unknown option --bogus"},
      {{"-q"}, "unknown option -q"},
      {{"-lots"}, "unknown option -lots"},
      {{"--wait=yes"}, "unknown option --wait=yes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(described(host::parse_command_line(c.args)), "refused: " + c.expected) << "kolven " << c.args.front();
  }
}

TEST(CommandLine, ALogFormatWithoutALogIsIncomplete) {
  // std::get throws unless the parser returned a Run, so this also shows that the parser lets a
  // lone --log-format through and that incomplete() finds the gap afterwards.
  const auto lacking = [](std::vector<const char*> args) {
    const auto missing = host::incomplete(std::get<command::Run>(host::parse_command_line(args)));
    return missing ? missing->reason : std::string("complete");
  };
  EXPECT_EQ(lacking({"--log-format", "text", "loopback"}), "--log-format needs --log FILE");
  // The format comes before the log here, so the pair can be judged only once all arguments are
  // read.
  EXPECT_EQ(lacking({"--log-format", "text", "--log", "a"}), "complete");
  EXPECT_EQ(lacking({"loopback"}), "complete");
}

TEST(CommandLine, HelpNamesEveryKindOfLineTheVariablesTheQuitKeyAndTheStatuses) {
  const std::string usage(host::usage_text());
  EXPECT_TRUE(usage.starts_with("Usage: kolven [OPTION]... [LINE]\n")) << usage;
  for (const char* needed : {"pty[:LINK]",
                             "tcp:HOST:PORT",
                             "rfc2217:HOST:PORT",
                             "unix:PATH",
                             "replay:FILE",
                             "loopback",
                             "none",
                             "/dev/",
                             "--log FILE",
                             "--log-format raw|text|line|hex",
                             "--list",
                             "--wait",
                             "--exit-after MS",
                             "--share unix:PATH",
                             "--help",
                             "--version",
                             "KOLVEN_COM1",
                             "KOLVEN_LOCK_DIR",
                             "Alt+X",
                             "Exit status",
                             "man kolven",
                             "counted from the start",
                             "Other terminals' options",
                             "Ctrl+A Ctrl+X",
                             "can never be one"}) {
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
