#include "platform/host/process/command_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/host/core/failure.h"
#include "platform/host/lines/line_suggestion.h"

namespace host {

namespace {

// --help is built from three parts: what the program is and its lines, the options
// (one line each from the table below, in its order), and the environment and statuses.
constexpr std::string_view usage_head =
    "Usage: kolven [OPTION]... [LINE]\n"
    "       kolven --list\n"
    "A serial-line terminal: COM1 at 14400 bit/s, 8 data bits, no parity, 1 stop\n"
    "bit. Keys typed are shown and sent, bytes received are shown. Alt+X quits.\n"
    "Alt+X must come as Esc x, as most terminals send it (xterm: metaSendsEscape);\n"
    "else type Esc then x less than 40 ms apart.\n"
    "\n"
    "LINE is what COM1 is plugged into (default: $KOLVEN_COM1):\n"
    "  /dev/ttyUSB0     a serial device, taken for exclusive use (lock file); a\n"
    "                   program that holds it or also has it open is named\n"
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
    "Options:\n";

constexpr std::string_view usage_tail =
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

// Not in --help: what the bash completion asks for.
constexpr std::string_view list_names = "--list=names";

struct Parser;
using Taken = std::optional<Command>;  // nothing: the argument is taken, go on

// One option: its names, the value it takes (empty: none) and its line in --help.
struct Option {
  std::string_view name;
  std::string_view short_name;  // empty: none
  std::string_view value;       // "FILE": taken as --name FILE or --name=FILE
  std::string_view help;        // lines after the first begin with a newline
  Taken (Parser::*take)(std::string_view value);
};

struct Parser {
  command::Run run;

  Taken help(std::string_view /*value*/) { return command::Help{}; }
  Taken version(std::string_view /*value*/) { return command::Version{}; }
  Taken list(std::string_view /*value*/) { return command::List{}; }

  Taken log(std::string_view file) {
    // "--log --help" is a forgotten FILE more likely than a file named so; --log=-x
    // names such a file.
    if (file.empty()) return command::Refused{"--log needs a FILE"};
    if (run.log) return command::Refused{"--log given twice"};
    run.log = std::string(file);
    return std::nullopt;
  }

  Taken log_format(std::string_view format) {
    if (run.log_format) return command::Refused{"--log-format given twice"};
    if (format == "raw") {
      run.log_format = LogFormat::raw;
    } else if (format == "text") {
      run.log_format = LogFormat::text;
    } else {
      return command::Refused{"--log-format takes text or raw" + (format.empty() ? "" : ", not " + printable(format))};
    }
    return std::nullopt;
  }

  Taken wait(std::string_view /*value*/) {
    run.wait = true;
    return std::nullopt;
  }

  Taken exit_after(std::string_view ms) {
    if (run.exit_after) return command::Refused{"--exit-after given twice"};
    const auto longest = longest_exit_after.count();
    std::int64_t value = -1;
    if (!ms.empty()) {
      const char* end = ms.data() + ms.size();
      const auto [stop, err] = std::from_chars(ms.data(), end, value);
      if (err != std::errc{} || stop != end || ms.front() == '-') value = -1;
    }
    if (value < 0 || value > longest) {
      return command::Refused{"--exit-after takes milliseconds from 0 to " + std::to_string(longest) +
                              (ms.empty() ? std::string() : ", not " + printable(ms))};
    }
    run.exit_after = std::chrono::milliseconds(value);
    return std::nullopt;
  }

  Taken line(std::string_view arg, std::string_view dev) {
    if (run.line) return command::Refused{"a second LINE, " + printable(arg) + ": COM1 takes one"};
    if (const auto meant = suggested_line(arg, dev)) {
      const auto colon = arg.find(':');
      const std::string what = colon == std::string_view::npos
                                   ? "line \"" + printable(arg) + "\""
                                   : "line type \"" + printable(arg.substr(0, colon)) + "\"";
      return command::Refused{"unknown " + what + ": did you mean " + printable(*meant) + "?"};
    }
    run.line = std::string(arg);
    return std::nullopt;
  }
};

constexpr std::array options = {
    Option{"--log", "", "FILE", "append all that the screen shows to FILE", &Parser::log},
    Option{"--log-format", "", "text|raw",
           "how --log writes FILE: raw (the default) byte for byte;\n"
           "text: CR LF as LF, other control bytes as ^X, each line\n"
           "stamped with the local time",
           &Parser::log_format},
    Option{"--wait", "", "",
           "wait for LINE to be there (a device plugged in, a server\n"
           "listening), trying each second; Ctrl+C ends the wait",
           &Parser::wait},
    Option{"--exit-after", "", "MS",
           "quit as Alt+X does once MS ms pass with no key typed and\n"
           "no byte received; input that is not a terminal quits so\n"
           "at its end, after 1000 ms without this option",
           &Parser::exit_after},
    Option{"--list", "", "", "list the serial lines of this machine and exit", &Parser::list},
    Option{"--help", "-h", "", "show this help and exit", &Parser::help},
    Option{"--version", "-V", "", "show the version and exit", &Parser::version},
};

// Other terminals' speed and framing options: here COM1 is what the program sets.
constexpr std::array<std::string_view, 11> framing_options = {
    "--baud",     "--baudrate",  "--speed", "--parity",       "--databits", "--data-bits",
    "--stopbits", "--stop-bits", "--flow",  "--flow-control", "-b"};

bool is_framing_option(std::string_view arg) {
  for (const std::string_view name : framing_options) {
    if (!arg.starts_with(name)) continue;
    const std::string_view rest = arg.substr(name.size());
    if (rest.empty() || rest.front() == '=') return true;
    if (name == "-b" && rest.front() >= '0' && rest.front() <= '9') return true;  // -b9600
  }
  return false;
}

// Arguments are quoted with printable(): escaped and cut, so that a refused one can
// neither break the message's line nor drive the terminal.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// The option `arg` names, and the value written into it (--log=FILE).
struct Named {
  const Option* option = nullptr;
  std::optional<std::string_view> value;
};

Named named_option(std::string_view arg) {
  for (const Option& o : options) {
    if (arg == o.name || (!o.short_name.empty() && arg == o.short_name)) return {&o, std::nullopt};
    if (!o.value.empty() && arg.starts_with(o.name) && arg.substr(o.name.size()).starts_with('=')) {
      return {&o, arg.substr(o.name.size() + 1)};
    }
  }
  return {};
}

std::string built_usage() {
  constexpr std::size_t help_column = 19;
  std::string text(usage_head);
  for (const Option& o : options) {
    std::string names = "  ";
    if (!o.short_name.empty()) names += std::string(o.short_name) + ", ";
    names += o.name;
    if (!o.value.empty()) names += " " + std::string(o.value);
    names += names.size() < help_column ? std::string(help_column - names.size(), ' ')
                                        : "\n" + std::string(help_column, ' ');
    std::string help(o.help);
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + help_column + 1)) {
      help.insert(at + 1, help_column, ' ');
    }
    text += names + help + "\n";
  }
  text += usage_tail;
  return text;
}

}  // namespace

Command parse_command_line(std::span<const char* const> args, std::string_view dev) {
  Parser parser;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    Taken decided;
    if (options_ended || !is_option(arg)) {
      decided = parser.line(arg, dev);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == list_names) {
      decided = command::List{.names = true};
    } else if (const Named named = named_option(arg); named.option != nullptr) {
      std::string_view value = named.value.value_or("");
      if (!named.option->value.empty() && !named.value && i + 1 < args.size() && !is_option(args[i + 1]))
        value = args[++i];
      decided = (parser.*(named.option->take))(value);
    } else if (is_framing_option(arg)) {
      decided = command::Refused{printable(arg) + ": COM1 is fixed at 14400 8N1 here"};
    } else {
      decided = command::Refused{"unknown option " + printable(arg)};
    }
    if (decided) return *decided;
  }
  return parser.run;
}

std::optional<command::Refused> incomplete(const command::Run& run) {
  if (run.log_format && !run.log) return command::Refused{"--log-format needs --log FILE"};
  return std::nullopt;
}

std::string_view usage_text() {
  static const std::string usage = built_usage();
  return usage;
}
std::string_view version_text() { return version; }

}  // namespace host
