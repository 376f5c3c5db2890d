// The key decoder under any byte stream, split anywhere and at any pace. Input: a byte
// N, then N % 32 bytes that went out to the terminal (questions it may answer), then
// chunks, each a header byte (low nibble: length - 1; high nibble: the pause before it)
// and its bytes.
//
// Checked on three runs of the same stream: whole at one instant; in its chunks with
// pauses too short for any time-out (the same keys as whole); in its chunks at their
// own pauses. On each: a 0 always comes with its scan code, in the same take; Alt+X
// (0 then 0x2D) exactly as often as ESC x or ESC X came; every control byte and UTF-8
// lead byte that no ESC swallowed is delivered once, in order; a stream without ESC
// comes out byte for byte; what a time-out could still give is at most one key (two
// bytes), the next time-out no later than a sequence's delay away, and a few time-outs
// end every sequence.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/check.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/terminal_queries.h"

namespace {

using namespace std::chrono_literals;
using fuzz::check;
using host::Time;
using host::keys::Decoder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t nul = 0x00;
constexpr std::uint8_t del = 0x7F;
constexpr std::uint8_t backspace = 0x08;
constexpr std::uint8_t ctrl_at = 0x03;  // NUL's scan code
constexpr std::uint8_t alt_x = 0x2D;
constexpr std::size_t most_held = 2;  // one key: 0 and its code
constexpr int most_time_outs = 3;     // a cut-short sequence, then its late tail

constexpr std::array<std::chrono::milliseconds, 16> pauses = {
    0ms, 0ms, 0ms, 1ms, 10ms, 39ms, 40ms, 41ms, 100ms, 249ms, 250ms, 251ms, 1000ms, 5000ms, 5001ms, 60000ms};
// Short pauses add up to no more than this, well inside the window in which an answer
// is expected, so that the split run sees the questions as the whole run does.
constexpr std::chrono::milliseconds short_pauses_limit = 4000ms;

struct Chunk {
  Bytes bytes;
  std::chrono::milliseconds pause;
};

struct Script {
  Bytes output;  // scanned for questions before any key
  std::vector<Chunk> chunks;
  Bytes stream;  // every chunk's bytes, in order
};

Script read_script(fuzz::Input in) {
  Script s;
  const auto output = in.take(in.byte() % 32U);
  s.output.assign(output.begin(), output.end());
  while (!in.empty()) {
    const std::uint8_t header = in.byte();
    const auto bytes = in.take((header & 0x0FU) + 1U);
    if (bytes.empty()) break;
    s.chunks.push_back({Bytes(bytes.begin(), bytes.end()), pauses[header >> 4U]});
    s.stream.insert(s.stream.end(), bytes.begin(), bytes.end());
  }
  return s;
}

// The getch() bytes taken after every chunk, and whether each take ended between keys.
class Run {
 public:
  explicit Run(const Bytes& output) : decoder_(&queries_) { queries_.scan_output(output, start_); }

  // `pause` after the previous chunk; the console gives the decoder its time-outs first.
  void feed(const Bytes& bytes, std::chrono::milliseconds pause) {
    now_ += pause;
    decoder_.expire(now_);
    decoder_.feed(bytes, now_);
    take_all();
    check_held_back();
  }

  // Nothing more comes: every time-out, until nothing is partly read.
  void finish() {
    for (int i = 0; i < most_time_outs; ++i) {
      const auto due = decoder_.deadline();
      if (!due) break;
      decoder_.expire(*due);
      take_all();
    }
    check(!decoder_.deadline(), "a few time-outs end every sequence");
  }

  const Bytes& keys() const { return keys_; }

 private:
  void take_all() {
    while (decoder_.has_key()) {
      const std::uint8_t b = decoder_.take();
      if (in_pair_) check(b != nul, "a scan code is never 0");
      in_pair_ = !in_pair_ && b == nul;
      keys_.push_back(b);
    }
    check(!in_pair_, "a 0 comes with its scan code, never alone");
  }

  // What is partly read: a copy given every time-out shows what could still come.
  void check_held_back() const {
    const auto due = decoder_.deadline();
    if (!due) return;
    check(*due > now_ && *due <= now_ + host::keys::sequence_delay,
          "the next time-out is a sequence's delay away at most");
    Decoder copy = decoder_;
    std::size_t held = 0;
    for (int i = 0; i < most_time_outs && copy.deadline(); ++i) {
      copy.expire(*copy.deadline());
      for (; copy.has_key(); (void)copy.take()) ++held;
    }
    check(!copy.deadline(), "a few time-outs end what is partly read");
    check(held <= most_held, "no more than one key waits for a time-out");
  }

  const Time start_ = Time{} + 1000h;
  Time now_ = start_;
  host::TerminalQueries queries_;
  Decoder decoder_;
  Bytes keys_;
  bool in_pair_ = false;
};

// The keys split into extended keys (as their code, NUL's as 0) and single bytes.
struct Keys {
  std::size_t alt_x = 0;
  Bytes markers;  // control bytes but ESC, and UTF-8 lead bytes, as delivered
  Bytes plain;    // every single byte
};

constexpr bool is_marker(std::uint8_t b) { return (b < 0x20 && b != esc) || b == del || b >= 0xC0; }

Keys sort(const Bytes& keys) {
  Keys k;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != nul) {
      if (is_marker(keys[i])) k.markers.push_back(keys[i]);
      k.plain.push_back(keys[i]);
      continue;
    }
    const std::uint8_t code = keys[++i];
    if (code == alt_x) ++k.alt_x;
    if (code == ctrl_at) k.markers.push_back(nul);
  }
  return k;
}

// What the stream must give, from where its ESCs are and which pauses let one go alone.
struct Expected {
  std::size_t alt_x = 0;
  Bytes markers;
};

Expected expect(const Script& s, bool short_pauses) {
  std::vector<bool> after_time_out(s.stream.size(), false);
  std::size_t at = 0;
  for (const Chunk& c : s.chunks) {
    after_time_out[at] = !short_pauses && c.pause >= host::keys::escape_delay;
    at += c.bytes.size();
  }
  Expected e;
  for (std::size_t i = 0; i < s.stream.size(); ++i) {
    const std::uint8_t b = s.stream[i];
    const bool after_esc = i > 0 && s.stream[i - 1] == esc && !after_time_out[i];
    if (after_esc && (b == 'x' || b == 'X')) ++e.alt_x;
    if (!after_esc && is_marker(b)) e.markers.push_back(b == del ? backspace : b);
  }
  return e;
}

void check_keys(const Script& s, const Bytes& keys, bool short_pauses) {
  const Keys got = sort(keys);
  const Expected want = expect(s, short_pauses);
  check(got.alt_x == want.alt_x, "Alt+X comes exactly for each ESC x or ESC X");
  check(got.markers == want.markers, "each byte that no ESC takes is delivered once, in order");
  bool has_esc = false;
  for (const std::uint8_t b : s.stream) has_esc = has_esc || b == esc;
  if (has_esc) return;
  Bytes plain;
  for (const std::uint8_t b : s.stream) {
    if (b == nul) continue;  // an extended key
    plain.push_back(b == del ? backspace : b);
  }
  check(got.plain == plain, "without ESC every byte comes through as typed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script s = read_script(fuzz::Input({data, size}));

  Run whole(s.output);
  whole.feed(s.stream, 0ms);
  whole.finish();
  check_keys(s, whole.keys(), true);

  Run split(s.output);
  std::chrono::milliseconds paused{0};
  for (const Chunk& c : s.chunks) {
    const auto pause = paused < short_pauses_limit ? c.pause % host::keys::escape_delay : 0ms;
    paused += pause;
    split.feed(c.bytes, pause);
  }
  split.finish();
  check(split.keys() == whole.keys(), "split with short pauses, the same keys as whole");

  Run paced(s.output);
  for (const Chunk& c : s.chunks) paced.feed(c.bytes, c.pause);
  paced.finish();
  check_keys(s, paced.keys(), false);
  return 0;
}
