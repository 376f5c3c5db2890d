#include "platform/host/lines/start_hint.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>

#include "platform/host/core/failure.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"

namespace host {

namespace {

// The program uses COM1 only; the other ports are not the user's to quit.
bool hint_wanted(unsigned com) { return com == 0 && ::isatty(STDERR_FILENO) == 1; }

// What the port is plugged into, as the hint names it; empty when the line says it
// itself or there is none.
std::string plugged_into(const LineChoice& choice, std::string_view value) {
  if (std::holds_alternative<choice::Nothing>(choice) || std::holds_alternative<choice::Pty>(choice)) return {};
  if (std::holds_alternative<choice::Loopback>(choice)) return "a loopback plug";
  return printable(value);
}

}  // namespace

std::string_view quit_hint(unsigned com) { return hint_wanted(com) ? "; Alt+X quits" : ""; }

void say_new_pty(unsigned com, std::string_view slave, std::string_view link) {
  std::string said = com_name(com) + " is " + std::string(slave);
  if (!link.empty()) said += " (link " + printable(link) + ")";
  say(said + std::string(quit_hint(com)));
}

void say_start_hint(unsigned com, const LineChoice& choice, std::string_view value) {
  if (!hint_wanted(com)) return;
  const std::string what = plugged_into(choice, value);
  if (what.empty()) return;
  say(com_name(com) + " on " + what + std::string(quit_hint(com)));
}

}  // namespace host
