/*
 * Follows the output stream byte by byte through a small state machine, and counts the recognised
 * queries by the kind of answer they call for. scan_output() adds to these counts and take()
 * removes from them, so each expected answer is accepted once. Counts go stale when no new query
 * of the kind has come within answer_window.
 */
#include "platform/host/console/terminal_queries.h"

#include <algorithm>
#include <optional>

#include "platform/host/core/terminal_bytes.h"

namespace host {

namespace {

using bytes::esc;
using bytes::is_csi_body;
using bytes::is_csi_final;

// The queries whose answers come back on the keyboard side, by their body and final.
struct QueryForm {
  const char* body;
  char final_byte;
  Answer answer;
};
constexpr std::array<QueryForm, 8> query_forms = {{
    {"6", 'n', Answer::cursor_position},
    {"?6", 'n', Answer::cursor_position},
    {"5", 'n', Answer::status},
    {"?5", 'n', Answer::status},
    {"", 'c', Answer::primary_attributes},
    {"0", 'c', Answer::primary_attributes},
    {">", 'c', Answer::secondary_attributes},
    {">0", 'c', Answer::secondary_attributes},
}};

std::optional<Answer> query_of(const std::string& body, std::uint8_t final_byte) {
  for (const QueryForm& q : query_forms) {
    // The whole body must match: "6" with 'n' is a query, "06" is not.
    if (static_cast<std::uint8_t>(q.final_byte) == final_byte && body == q.body) return q.answer;
  }
  return std::nullopt;
}

}  // namespace

void TerminalQueries::scan_output(std::span<const std::uint8_t> bytes, Time now) {
  for (const std::uint8_t b : bytes) on_byte(b, now);
}

void TerminalQueries::on_byte(std::uint8_t byte, Time now) {
  switch (state_) {
    case State::ground:
      if (byte == esc) state_ = State::escape;
      return;
    case State::escape:
      body_.clear();
      // After ESC ESC the second one may still open a sequence.
      state_ = byte == '[' ? State::csi : byte == esc ? State::escape : State::ground;
      return;
    case State::csi:
      // A ninth body byte abandons the sequence, which bounds body_.
      if (is_csi_body(byte) && body_.size() < longest_query) {
        body_.push_back(static_cast<char>(byte));
        return;
      }
      if (is_csi_final(byte)) finish_query(byte, now);
      state_ = byte == esc ? State::escape : State::ground;
      return;
  }
}

void TerminalQueries::finish_query(std::uint8_t final_byte, Time now) {
  const auto answer = query_of(body_, final_byte);
  if (!answer) return;
  Pending& p = pending_[static_cast<std::size_t>(*answer)];
  // Questions that have gone stale are forgotten first, so that the new one does not revive them.
  if (now - p.last > answer_window) p.count = 0;
  if (p.count < most_pending) ++p.count;
  p.last = now;
}

bool TerminalQueries::take(Answer kind, Time now) {
  Pending& p = pending_[static_cast<std::size_t>(kind)];
  if (p.count == 0) return false;
  // Age runs from the latest question of the kind: with two asked at 0 s and 4 s, both can be
  // taken up to 9 s.
  if (now - p.last > answer_window) {
    p.count = 0;
    return false;
  }
  --p.count;
  return true;
}

}  // namespace host
