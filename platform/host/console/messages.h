// The program's own messages on standard error, one line each: the program's name, a
// colon and the text. Every message the host side writes goes through here, so that
// this is the one place that spells the prefix and decides how a message reaches
// standard error.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/core/failure.h"

namespace host {

// What every message begins with: the program's name and a colon.
inline constexpr std::string_view message_prefix = "kolven: ";

// "COM1" for port 0.
std::string com_name(unsigned com);

// One line on standard error, after what the standard output holds back: a message
// comes after what the program printed before it. Values quoted in `text` are the
// caller's to make printable (failure.h).
void say(std::string_view text);
void say(const Failure& failure);
// The same with "COMn: " before the text; a text or hex session log notes it too.
void say(unsigned com, std::string_view text);
// Who notes a port's messages too (the session log links itself when it opens), or null.
void note_port_messages_in(void (*note)(unsigned com, std::string_view text));

// The same line from a signal handler: built in fixed storage (a longer text is cut)
// and written with write(2) only, bounded as write_error_at_fault() is.
// Async-signal-safe.
void say_at_fault(const char* text) noexcept;

}  // namespace host
