#include "platform/host/process/command_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/host/core/failure.h"
#include "platform/host/core/nearest_word.h"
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
    "                   program that holds it or also has it open is named;\n"
    "                   a bare NAME that is here is ./NAME (socat's link=NAME)\n"
    "  pty[:LINK]       a new pseudo-terminal, its name on standard error;\n"
    "                   LINK, when given, is made a symbolic link to it\n"
    "  tcp:HOST:PORT    a raw TCP serial server (IPv6 as tcp:[::1]:PORT)\n"
    "  rfc2217:HOST:PORT\n"
    "                   a network serial port (telnet COM-PORT-OPTION, as ser2net\n"
    "                   offers): speed, framing and modem lines reach it\n"
    "  unix:PATH        a Unix stream socket, such as an emulator's serial port\n"
    "  replay:FILE      a far end played from a --log-format hex trace: its < rows\n"
    "                   sent with their pauses, its > rows the keys it expects\n"
    "  loopback         a loopback plug: what is sent comes back\n"
    "  none             nothing (the program then reports that it has no port)\n"
    "\n"
    "Options:\n";

constexpr std::string_view usage_tail =
    "\n"
    "Other terminals' options are answered with what they are here (-l: --list;\n"
    "-b, -p, -d: COM1 is fixed), and so is a LINE that can never be one (tcp://,\n"
    "COM1, a missing ttyUSB0): status 2, before anything starts. Their quit keys\n"
    "(Ctrl+A Ctrl+X, Ctrl+T q, Ctrl+], Enter ~ .) go to the line as typed; the\n"
    "first one is answered once on standard error.\n"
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
// What an argument comes to: a command that decides the run, or none yet (go_on): the
// argument was taken, and the next is read.
using Decision = std::optional<Command>;
constexpr std::nullopt_t go_on = std::nullopt;

// One option: its names, the value it takes (empty: none) and its line in --help.
struct Option {
  std::string_view name;
  std::string_view short_name;  // empty: none
  std::string_view value;       // "FILE": taken as --name FILE or --name=FILE
  std::string_view help;        // lines after the first begin with a newline
  Decision (Parser::*take)(std::string_view value);
};

struct Parser {
  command::Run run;

  Decision help(std::string_view /*value*/) { return command::Help{}; }
  Decision version(std::string_view /*value*/) { return command::Version{}; }
  Decision list(std::string_view /*value*/) { return command::List{}; }

  Decision log(std::string_view file) {
    // "--log --help" is a forgotten FILE more likely than a file named so; --log=-x
    // names such a file.
    if (file.empty()) return command::Refused{"--log needs a FILE"};
    if (run.log) return command::Refused{"--log given twice"};
    run.log = std::string(file);
    return go_on;
  }

  Decision log_format(std::string_view format) {
    if (run.log_format) return command::Refused{"--log-format given twice"};
    constexpr std::array<std::pair<std::string_view, LogFormat>, 4> formats = {
        {{"raw", LogFormat::raw}, {"text", LogFormat::text}, {"line", LogFormat::line}, {"hex", LogFormat::hex}}};
    for (const auto& [name, value] : formats) {
      if (format != name) continue;
      run.log_format = value;
      return go_on;
    }
    return command::Refused{"--log-format takes raw, text, line or hex" +
                            (format.empty() ? "" : ", not " + printable(format))};
  }

  Decision wait(std::string_view /*value*/) {
    run.wait = true;
    return go_on;
  }

  Decision exit_after(std::string_view ms) {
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
    return go_on;
  }

  Decision share(std::string_view value) {
    constexpr std::string_view kind = "unix:";
    if (run.share) return command::Refused{"--share given twice"};
    if (!value.starts_with(kind) || value.size() == kind.size()) {
      return command::Refused{"--share takes unix:PATH" + (value.empty() ? "" : ", not " + printable(value))};
    }
    run.share = std::string(value.substr(kind.size()));
    return go_on;
  }

  Decision line(std::string_view arg, const LinePlaces& places) {
    if (run.line) return command::Refused{"a second LINE, " + printable(arg) + ": COM1 takes one"};
    auto chosen = choose_line(arg, places);
    if (!chosen.ok()) return command::Refused{chosen.reason()};
    run.line = ChosenLine{std::string(arg), chosen.take()};
    return go_on;
  }
};

constexpr std::array options = {
    Option{"--log", "", "FILE", "append to FILE all that the screen shows, or the\nline's bytes (--log-format)",
           &Parser::log},
    Option{"--log-format", "", "raw|text|line|hex",
           "how --log writes FILE: raw (the default) the screen byte\n"
           "for byte; text: CR LF as LF, a tab as a tab, other control\n"
           "bytes as ^X, bytes not UTF-8 as \\xHH, each line stamped\n"
           "with the local time, the line's losses and returns on\n"
           "lines of their own; line: only the bytes received from\n"
           "LINE, exactly; hex: both ways of LINE, timed to the\n"
           "microsecond, < received, > sent, 16 bytes a row at most",
           &Parser::log_format},
    Option{"--wait", "", "",
           "wait for LINE to be there (a device plugged in, a server\n"
           "listening), trying each second; Ctrl+C ends the wait",
           &Parser::wait},
    Option{"--exit-after", "", "MS",
           "quit as Alt+X does once MS ms pass with no key typed and\n"
           "no byte received, counted from the start whatever the\n"
           "input is; without it, input that is not a terminal quits\n"
           "so 1000 ms after its end",
           &Parser::exit_after},
    Option{"--share", "", "unix:PATH",
           "let programs of the same user join the line at the Unix\n"
           "socket PATH (mode 0600): each gets the bytes received,\n"
           "exactly, and what it sends goes to the line, not shown;\n"
           "8 at once",
           &Parser::share},
    Option{"--list", "", "", "list the serial lines of this machine and exit", &Parser::list},
    Option{"--help", "-h", "", "show this help and exit", &Parser::help},
    Option{"--version", "-V", "", "show the version and exit", &Parser::version},
};

// What other terminals' users type, and a slip of ours common enough to name: what each
// is here. A short name also takes a value written into it (-b9600, -d8, -ye).
struct OtherOption {
  std::string_view name;
  std::string_view answer;
};
constexpr std::string_view to_list = "did you mean --list?";
constexpr std::string_view to_exit_after = "did you mean --exit-after MS?";
constexpr std::string_view to_log = "did you mean --log FILE?";
constexpr std::string_view to_text_log = "did you mean --log-format text?";
constexpr std::string_view to_share = "did you mean --share unix:PATH?";
constexpr std::string_view quit_key = "the quit key is fixed: Alt+X (Esc x)";
constexpr std::string_view echo = "the echo is always on";
constexpr std::string_view framing = "COM1 is fixed at 14400 8N1 here";  // the program sets the port itself
constexpr auto other_options = std::to_array<OtherOption>({
    {"-l", to_list},
    {"-L", to_list},
    {"--list-devices", to_list},
    {"--lst", to_list},
    {"-x", to_exit_after},
    {"--exit", to_exit_after},
    {"-g", to_log},
    {"--logfile", to_log},
    {"--log-file", to_log},
    {"-t", to_text_log},
    {"--timestamp", to_text_log},
    {"-S", to_share},
    {"--socket", to_share},
    {"-e", quit_key},
    {"--escape", quit_key},
    {"-c", echo},
    {"--echo", echo},
    {"-b", framing},
    {"-d", framing},
    {"-p", framing},
    {"-s", framing},
    {"-f", framing},
    {"-y", framing},
    {"--baud", framing},
    {"--baudrate", framing},
    {"--speed", framing},
    {"--parity", framing},
    {"--databits", framing},
    {"--data-bits", framing},
    {"--stopbits", framing},
    {"--stop-bits", framing},
    {"--flow", framing},
    {"--flow-control", framing},
});

// The entry `arg` names: as it is or with =VALUE; with `attached`, a short name with a
// digit or one character after it too.
const OtherOption* other_option(std::string_view arg, bool attached) {
  for (const OtherOption& o : other_options) {
    if (arg == o.name) return &o;
    if (!arg.starts_with(o.name)) continue;
    const std::string_view rest = arg.substr(o.name.size());
    if (rest.front() == '=') return &o;
    constexpr std::size_t short_name = 2;
    if (attached && o.name.size() == short_name && (rest.size() == 1 || (rest.front() >= '0' && rest.front() <= '9')))
      return &o;
  }
  return nullptr;
}

// Arguments are quoted with printable(): escaped and cut, so that a refused one can
// neither break the message's line nor drive the terminal.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// The option `arg` names, and the value written into it (--log=FILE).
struct Named {
  // Null when no table row matches.
  const Option* option = nullptr;
  // Unset for --log, but set and empty for --log=; only the unset case lets the parser take the
  // next argument. The view points into the argument itself.
  std::optional<std::string_view> value;
};

Named named_option(std::string_view arg) {
  for (const Option& o : options) {
    if (arg == o.name || (!o.short_name.empty() && arg == o.short_name)) return {&o, std::nullopt};
    // The '=' must follow the name directly, so --log-format=raw does not match --log. An option
    // without a value never matches this way: --help=x ends up as an unknown option.
    if (!o.value.empty() && arg.starts_with(o.name) && arg.substr(o.name.size()).starts_with('=')) {
      return {&o, arg.substr(o.name.size() + 1)};
    }
  }
  return {};
}

// The names of our options, as a slip of one is looked for.
constexpr auto option_names = [] {
  std::array<std::string_view, options.size()> names{};
  for (std::size_t i = 0; i < options.size(); ++i) names.at(i) = options.at(i).name;
  return names;
}();

// The option of ours that `arg` is a slip of (--exit-afer, -wait), compared without its
// value; nothing for one of ours given a value it does not take.
std::optional<std::string_view> slip_of(std::string_view arg) {
  const std::string_view name = arg.substr(0, arg.find('='));
  const auto meant = nearest_word(name, option_names);
  if (meant == name) return std::nullopt;
  return meant;
}

// What an option that is not ours is answered with: what it is here, else what it is
// likely a slip of, else that it is unknown. Arguments are quoted with printable():
// escaped and cut, so that a refused one can neither break the message's line nor
// drive the terminal.
std::string answer_to(std::string_view arg) {
  const std::string quoted = printable(arg);
  if (const OtherOption* other = other_option(arg, false)) return quoted + ": " + std::string(other->answer);
  if (const auto meant = slip_of(arg)) return quoted + ": did you mean " + std::string(*meant) + "?";
  if (const OtherOption* other = other_option(arg, true)) return quoted + ": " + std::string(other->answer);
  return "unknown option " + quoted;
}

std::string built_usage() {
  constexpr std::size_t help_column = 19;
  std::string text(usage_head);
  for (const Option& o : options) {
    std::string names = "  ";
    if (!o.short_name.empty()) names += std::string(o.short_name) + ", ";
    names += o.name;
    if (!o.value.empty()) names += " " + std::string(o.value);
    // Names shorter than the column are padded: "  --log FILE" has 12 characters and gets 7
    // spaces. At 19 or more, as with "  --log-format text|raw" at 23, the help starts on a line of
    // its own, so the two never touch.
    names += names.size() < help_column ? std::string(help_column - names.size(), ' ')
                                        : "\n" + std::string(help_column, ' ');
    std::string help(o.help);
    // The search resumes 20 characters after the newline, just past the 19 spaces inserted there.
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + help_column + 1)) {
      help.insert(at + 1, help_column, ' ');
    }
    text += names + help + "\n";
  }
  text += usage_tail;
  return text;
}

}  // namespace

Command parse_command_line(std::span<const char* const> args, const LinePlaces& places) {
  Parser parser;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    Decision decided;
    if (options_ended || !is_option(arg)) {
      decided = parser.line(arg, places);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == list_names) {
      decided = command::List{.names = true};
    } else if (const Named named = named_option(arg); named.option != nullptr) {
      std::string_view value = named.value.value_or("");
      if (!named.option->value.empty() && !named.value && i + 1 < args.size() && !is_option(args[i + 1]))
        value = args[++i];
      decided = (parser.*(named.option->take))(value);
    } else {
      decided = command::Refused{answer_to(arg)};
    }
    if (decided) return *decided;
  }
  return parser.run;
}

// Needs the finished Run, because the two options may come in either order: --log-format text
// --log FILE is complete.
std::optional<command::Refused> incomplete(const command::Run& run) {
  if (run.log_format && !run.log) return command::Refused{"--log-format needs --log FILE"};
  return std::nullopt;
}

std::string_view usage_text() {
  // Static, so that the returned view stays valid after the call; the text is built once, at the
  // first request.
  static const std::string usage = built_usage();
  return usage;
}
std::string_view version_text() { return version; }

}  // namespace host
