#include "platform/host/console/messages.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/host/console/text_output.h"

namespace host {

namespace {

void (*port_notes)(unsigned com, std::string_view text) = nullptr;

// The longest line say_at_fault() writes, its newline included.
constexpr std::size_t fault_line_limit = 256;

}  // namespace

std::string com_name(unsigned com) { return "COM" + std::to_string(com + 1); }

void say(std::string_view text) {
  write_screen(ScreenOccasion::before_message);
  std::string line(message_prefix);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void say(const Failure& failure) { say(failure.reason); }

// A port's notes (lost, back, not sent, the wait) are the session log's too.
void say(unsigned com, std::string_view text) {
  say(com_name(com) + ": " + std::string(text));
  if (port_notes != nullptr) port_notes(com, text);
}

void note_port_messages_in(void (*note)(unsigned com, std::string_view text)) { port_notes = note; }

void say_at_fault(const char* text) noexcept {
  std::array<char, fault_line_limit> line;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  std::size_t used = 0;
  const auto append = [&](const char* piece, std::size_t size) {
    const std::size_t n = std::min(size, line.size() - 1 - used);  // room for the newline
    std::memcpy(line.data() + used, piece, n);
    used += n;
  };
  append(message_prefix.data(), message_prefix.size());
  append(text, std::strlen(text));
  line[used++] = '\n';
  write_error_at_fault(std::span<const char>(line.data(), used));
}

}  // namespace host
