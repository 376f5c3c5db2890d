// The telnet and COM-PORT-OPTION client under any server stream, split anywhere. Input: a
// byte whose low nibble says whether the port's settings are asked before the stream
// (and with which framing) and whose high nibble is the size of the pieces the second
// run is fed in, then the server's bytes.
//
// Checked: the stream fed whole and fed in pieces gives the same data, modem state, line
// errors, notes, answers and state of the option; a stream with no IAC in it is all
// data, byte for byte; every note is one printable line; line errors are LSR's error
// bits only; the answers stay within a fixed multiple of the server's bytes (a request
// repeated is not answered again).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/host/lines/rfc2217_client.h"
#include "platform/pc/uart.h"

namespace {

using fuzz::check;
using host::Rfc2217Client;
using host::Rfc2217Events;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t iac = 0xFF;

struct Outcome {
  Bytes data;
  Bytes output;
  std::optional<std::uint8_t> modem;
  std::uint8_t errors = 0;
  std::vector<std::string> notes;
  bool broken = false;
  Rfc2217Client::ComPort com_port = Rfc2217Client::ComPort::asked;

  bool operator==(const Outcome&) const = default;
};

void check_note(const std::string& note) {
  check(!note.empty() && note.size() < 300, "a note is one line of bounded length");
  for (const char c : note) check(c >= 0x20 && c != 0x7F, "a note is printable, on one line");
}

Outcome run(std::uint8_t setup, std::span<const std::uint8_t> stream, std::size_t piece) {
  Rfc2217Client client;
  client.connected();
  if ((setup & 0x01U) != 0) {
    // 14400 or "keep the speed", any framing the LCR can give.
    const std::optional<unsigned> speed = (setup & 0x02U) != 0 ? std::optional<unsigned>{14400} : std::nullopt;
    client.set_line({speed, pc::settings_for(0, static_cast<std::uint8_t>((setup >> 2U) & 0x7FU)).framing});
    client.set_control({(setup & 0x04U) != 0, (setup & 0x08U) != 0});
  }
  Outcome o;
  client.move_output(o.output);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
    Rfc2217Events e = client.feed(part);
    o.data.insert(o.data.end(), e.data.begin(), e.data.end());
    if (e.modem_state) o.modem = e.modem_state;
    check((e.line_errors & ~pc::line_error::all) == 0, "line errors are LSR's error bits only");
    o.errors |= e.line_errors;
    for (const std::string& note : e.notes) check_note(note);
    o.notes.insert(o.notes.end(), e.notes.begin(), e.notes.end());
    if (e.broken) {
      check(!o.broken, "a connection breaks once");
      check_note(*e.broken);
      o.broken = true;
    }
    client.move_output(o.output);
  }
  o.com_port = client.com_port();
  return o;
}

void dump(const char* name, const Outcome& o) {
  std::fprintf(stderr, "%s: data", name);
  for (const std::uint8_t b : o.data) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n  output");
  for (const std::uint8_t b : o.output) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n  modem %d, errors %02x, option %d\n", o.modem ? *o.modem : -1, o.errors,
               static_cast<int>(o.com_port));
  if (o.broken) std::fprintf(stderr, "  broken\n");
  for (const std::string& note : o.notes) std::fprintf(stderr, "  note: %s\n", note.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::size_t piece = (setup >> 4U) + 1U;

  const Outcome whole = run(setup, stream, stream.empty() ? 1 : stream.size());
  const Outcome pieces = run(setup, stream, piece);
  if (whole != pieces) {
    dump("whole", whole);
    dump("in pieces", pieces);
  }
  check(whole == pieces, "the stream split in pieces gives what it gives whole");

  // The offers and the settings asked, then at most the settings again for each taking
  // of the option (3 bytes), which a withdrawal (3 more) must come between.
  constexpr std::size_t fixed_output = 128;
  constexpr std::size_t output_per_byte = 32;
  check(whole.output.size() <= fixed_output + output_per_byte * stream.size(), "the answers are bounded by the asking");

  bool has_iac = false;
  for (const std::uint8_t b : stream) has_iac = has_iac || b == iac;
  if (!has_iac) check(whole.data == Bytes(stream.begin(), stream.end()), "a stream without IAC is all data");
  return 0;
}
