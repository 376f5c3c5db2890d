#include "platform/host/process/command_line.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/host/core/failure.h"

namespace host {

namespace {

constexpr std::string_view usage =
    "Usage: kolven [--log FILE] [LINE]\n"
    "A serial-line terminal: COM1 at 14400 bit/s, 8 data bits, no parity, 1 stop\n"
    "bit. Keys typed are shown and sent, bytes received are shown. Alt+X quits.\n"
    "Alt+X must come as Esc x, as most terminals send it (xterm: metaSendsEscape);\n"
    "else type Esc then x less than 40 ms apart.\n"
    "\n"
    "LINE is what COM1 is plugged into (default: $KOLVEN_COM1):\n"
    "  /dev/ttyUSB0     a serial device, taken for exclusive use (lock file)\n"
    "  pty[:LINK]       a new pseudo-terminal, its name on standard error;\n"
    "                   LINK, when given, is made a symbolic link to it\n"
    "  tcp:HOST:PORT    a raw TCP serial server (IPv6 as tcp:[::1]:PORT)\n"
    "  rfc2217:HOST:PORT\n"
    "                   a network serial port (telnet COM-PORT-OPTION, as ser2net\n"
    "                   offers): speed, framing and modem lines reach it\n"
    "  unix:PATH        a Unix stream socket, such as an emulator's serial port\n"
    "  loopback         a loopback plug: what is sent comes back\n"
    "  none             nothing (the program then reports that it has no port)\n"
    "\n"
    "Options:\n"
    "  --log FILE       append all that the screen shows to FILE\n"
    "  --wait           wait for LINE to be there (a device plugged in, a server\n"
    "                   listening), trying each second; Ctrl+C ends the wait\n"
    "  --exit-after MS  quit as Alt+X does once MS ms pass with no key typed and\n"
    "                   no byte received; input that is not a terminal quits so\n"
    "                   at its end, after 1000 ms without this option\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Environment:\n"
    "  KOLVEN_COM1 ... KOLVEN_COM4  what COM1 to COM4 are plugged into (as LINE)\n"
    "  KOLVEN_LOCK_DIR              where lock files go (else /run/lock, /var/lock)\n"
    "\n"
    "Exit status: 0 after Alt+X; 1 when the port cannot be set up, a key cannot\n"
    "be sent or FILE cannot be opened; 2 for a bad command line; 255 after Ctrl+C;\n"
    "128+N after signal N.\n"
    "\n"
    "More in man kolven.\n";

constexpr std::string_view version = "kolven 3.0, 18 Septembre 1997\n";

constexpr std::string_view log_option = "--log";
constexpr std::string_view log_option_with_value = "--log=";
constexpr std::string_view exit_after_option = "--exit-after";
constexpr std::string_view exit_after_option_with_value = "--exit-after=";

struct Parser {
  command::Run run;

  // Nothing when the argument is taken; else what it decides.
  std::optional<Command> take_log(std::optional<std::string_view> file) {
    // "--log --help" is a forgotten FILE more likely than a file named so; --log=-x
    // names such a file.
    if (!file || file->empty()) return command::Refused{"--log needs a FILE"};
    if (run.log) return command::Refused{"--log given twice"};
    run.log = std::string(*file);
    return std::nullopt;
  }

  std::optional<Command> take_exit_after(std::optional<std::string_view> ms) {
    if (run.exit_after) return command::Refused{"--exit-after given twice"};
    const auto longest = longest_exit_after.count();
    std::int64_t value = -1;
    if (ms) {
      const char* end = ms->data() + ms->size();
      const auto [stop, err] = std::from_chars(ms->data(), end, value);
      if (err != std::errc{} || stop != end || ms->front() == '-') value = -1;
    }
    if (value < 0 || value > longest) {
      return command::Refused{"--exit-after takes milliseconds from 0 to " + std::to_string(longest) +
                              (ms && !ms->empty() ? ", not " + printable(*ms) : std::string())};
    }
    run.exit_after = std::chrono::milliseconds(value);
    return std::nullopt;
  }

  std::optional<Command> take_line(std::string_view arg) {
    if (run.line) return command::Refused{"a second LINE, " + printable(arg) + ": COM1 takes one"};
    run.line = std::string(arg);
    return std::nullopt;
  }
};

// Arguments are quoted with printable(): escaped and cut, so that a refused one can
// neither break the message's line nor drive the terminal.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

Command parse_command_line(std::span<const char* const> args) {
  Parser parser;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::optional<Command> decided;
    if (options_ended || !is_option(arg)) {
      decided = parser.take_line(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "-h" || arg == "--help") {
      return command::Help{};
    } else if (arg == "-V" || arg == "--version") {
      return command::Version{};
    } else if (arg == log_option) {
      const bool has_file = i + 1 < args.size() && !is_option(args[i + 1]);
      decided = parser.take_log(has_file ? std::optional<std::string_view>(args[++i]) : std::nullopt);
    } else if (arg.starts_with(log_option_with_value)) {
      decided = parser.take_log(arg.substr(log_option_with_value.size()));
    } else if (arg == "--wait") {
      parser.run.wait = true;
    } else if (arg == exit_after_option) {
      const bool has_ms = i + 1 < args.size() && !is_option(args[i + 1]);
      decided = parser.take_exit_after(has_ms ? std::optional<std::string_view>(args[++i]) : std::nullopt);
    } else if (arg.starts_with(exit_after_option_with_value)) {
      decided = parser.take_exit_after(arg.substr(exit_after_option_with_value.size()));
    } else {
      decided = command::Refused{"unknown option " + printable(arg)};
    }
    if (decided) return *decided;
  }
  return parser.run;
}

std::string_view usage_text() { return usage; }
std::string_view version_text() { return version; }

}  // namespace host
