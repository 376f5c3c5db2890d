#include "platform/host/lines/replay_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/host/core/path_walk.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"
#include "platform/host/log/port_log.h"
#include "platform/host/lines/fd_line.h"

namespace host {

namespace {

// A trace is a regular file, read twice over (checked, then played). The path is looked
// at without opening what it names, and only a regular file is then opened through what
// was looked at: naming a device here must not open it (a serial device would raise DTR).
Result<Descriptor> open_trace_file(const std::string& path) {
  const Descriptor looked(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
  if (!looked) return system_failure("cannot open");
  struct stat st {};
  if (::fstat(looked.get(), &st) != 0) return system_failure("cannot look at it");
  if (!S_ISREG(st.st_mode)) return Failure{"not a regular file: a trace is a file that --log-format hex wrote"};
  return open_looked_at(looked, O_RDONLY | O_NOCTTY | O_CLOEXEC, "a trace");
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  constexpr unsigned nibble = 4;
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> nibble];
    text += digits[byte & 0x0FU];
  }
  return text;
}

}  // namespace

bool trace_may_appear(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::unique_ptr<ReplayLine>> ReplayLine::open(unsigned com, const std::string& path) {
  auto file = open_trace_file(path);
  if (!file.ok()) return file.failure();
  Descriptor fd = file.take();
  if (auto checked = check_trace(fd.get()); !checked.ok()) return Failure{"not a trace: " + checked.reason()};
  return std::make_unique<ReplayLine>(com, path, std::move(fd));
}

ReplayLine::ReplayLine(unsigned com, std::string path, Descriptor file)
    : com_(com), path_(std::move(path)), file_(std::move(file)), play_(file_.get()), expect_(file_.get()) {
  share_line_opened(com_, *this);
  advance(Clock::now());
}

// A difference still being gathered, or an end not yet said, when the program ends is
// said then.
ReplayLine::~ReplayLine() {
  share_line_closed(com_, *this);
  if (difference_) say_difference();
  if (end_said_by_) say_end();
}

std::uint8_t ReplayLine::modem_status() { return null_modem_lines; }

std::string ReplayLine::where(std::size_t line) const {
  return "replay: " + printable(path_) + (line != 0 ? ":" + std::to_string(line) : std::string()) + ": ";
}

std::size_t ReplayLine::receive(std::span<std::uint8_t> room) {
  std::size_t given = 0;
  const Time now = clock_now();
  while (given < room.size() && state_ == State::playing && row_ && row_->kind == TraceRow::Kind::from_line &&
         now >= due_) {
    const std::size_t n = std::min(room.size() - given, row_->size - sent_);
    std::copy_n(row_->data.begin() + static_cast<std::ptrdiff_t>(sent_), n,
                room.begin() + static_cast<std::ptrdiff_t>(given));
    sent_ += n;
    given += n;
    if (sent_ == row_->size) {
      last_played_ = now;
      last_stamp_ = row_->stamp_us;
      row_.reset();
      advance(now);
    }
  }
  tell_taps_received(com_, room.first(given));
  if (given < room.size()) readiness().mark_drained();
  return given;
}

// The play goes on from the row under way, as far as it can at `now`: a > row whose
// bytes have all come is played at once.
void ReplayLine::advance(Time now) {
  while (state_ == State::playing) {
    if (!row_ && !take_next_row(now)) return;
    if (row_->kind == TraceRow::Kind::from_line) {
      if (now >= due_) mark_due();
      return;
    }
    if (expected_rows_matched_ < expected_rows_reached_) return;
    last_played_ = now;
    last_stamp_ = row_->stamp_us;
    row_.reset();
  }
}

// The next < or > row, its time due; false at the end of the trace or on a read error.
bool ReplayLine::take_next_row(Time now) {
  for (;;) {
    auto next = play_.next();
    if (!next.ok()) {
      stop(next.failure());
      return false;
    }
    if (!next.value()) {
      state_ = State::ended;
      end_said_by_ = now + shown_limit;
      return false;
    }
    const TraceRow& row = *next.value();
    if (row.kind == TraceRow::Kind::note) continue;
    row_ = row;
    sent_ = 0;
    due_marked_ = false;
    due_ = now;
    if (last_stamp_) {
      const auto pause = std::min(std::chrono::microseconds(row.stamp_us - *last_stamp_), longest_pause);
      due_ = last_played_ + std::chrono::duration_cast<Clock::duration>(pause);
    }
    if (row.kind == TraceRow::Kind::to_line) ++expected_rows_reached_;
    return true;
  }
}

bool ReplayLine::transmit(std::uint8_t byte) {
  // A key's echo is on the screen before the key leaves, as on any line.
  write_screen(ScreenOccasion::before_send);
  take(byte);
  return true;
}

bool ReplayLine::send_from_client(std::uint8_t byte) {
  take(byte);
  return true;
}

// A byte for the far end, from the program or a share client.
void ReplayLine::take(std::uint8_t byte) {
  log_port_sent(com_, byte);
  const Time now = clock_now();
  if (difference_) {
    Difference& d = *difference_;
    if (d.got_size < d.got.size()) d.got.at(d.got_size++) = byte;
    if (d.got_size >= d.wanted()) say_difference();
  } else if (state_ == State::playing) {
    match(byte, now);
  }
}

void ReplayLine::match(std::uint8_t byte, Time now) {
  if (!expected_ && !next_expected()) {
    if (state_ == State::playing) diverge(byte, now);
    return;
  }
  if (expected_->data.at(matched_) != byte) {
    diverge(byte, now);
    return;
  }
  if (++matched_ < expected_->size) return;
  expected_.reset();
  matched_ = 0;
  ++expected_rows_matched_;
  advance(now);
}

// The next > row the program's bytes are to match; false past the last one or on a
// read error.
bool ReplayLine::next_expected() {
  while (!expect_ended_) {
    auto next = expect_.next();
    if (!next.ok()) {
      stop(next.failure());
      return false;
    }
    if (!next.value()) {
      expect_ended_ = true;
      break;
    }
    if (next.value()->kind == TraceRow::Kind::to_line) {
      expected_ = *next.value();
      return true;
    }
  }
  return false;
}

// The first byte that differs: the play stops here, and what came is gathered to show.
void ReplayLine::diverge(std::uint8_t byte, Time now) {
  state_ = State::diverged;
  readiness().mark_drained();
  Difference d;
  if (expected_) {
    d.line = expect_.line();
    d.expected = *expected_;
    std::copy_n(expected_->data.begin(), matched_, d.got.begin());
    d.got_size = matched_;
  }
  d.got.at(d.got_size++) = byte;
  d.say_by = now + gather_limit;
  difference_ = d;
  if (d.got_size >= d.wanted()) say_difference();
}

void ReplayLine::say_difference() {
  const Difference d = *std::exchange(difference_, std::nullopt);
  const std::string got = hex_list(std::span(d.got).first(d.got_size));
  if (d.expected.size == 0) {
    say(com_, where(0) + "expected nothing more after its last > row, got " + got);
  } else {
    say(com_, where(d.line) + "expected " + hex_list(d.expected.bytes()) + ", got " + got);
  }
}

void ReplayLine::say_end() {
  end_said_by_.reset();
  say(com_, "replay: " + printable(path_) + " played to its end");
}

// The file changed under the play (checked whole at the open): nothing more is played.
void ReplayLine::stop(const Failure& why) {
  state_ = State::diverged;
  readiness().mark_drained();
  say(com_, where(0) + escape_controls(why.reason) + "; nothing more is played");
}

std::optional<Time> ReplayLine::deadline() const {
  if (end_said_by_) return *end_said_by_ - shown_limit;  // due: met at the loop's next wait
  if (difference_) return difference_->say_by;
  if (state_ == State::playing && row_ && row_->kind == TraceRow::Kind::from_line && !due_marked_) return due_;
  return std::nullopt;
}

void ReplayLine::deadline_reached(Time now, bool loop_waits) {
  if (end_said_by_ && (loop_waits || now >= *end_said_by_)) say_end();
  if (difference_ && now >= difference_->say_by) say_difference();
  if (state_ == State::playing && row_ && row_->kind == TraceRow::Kind::from_line && now >= due_) mark_due();
}

// The row under way may go: the UART asks for it at its next delivery point.
void ReplayLine::mark_due() {
  due_marked_ = true;
  readiness().mark_readable();
}

}  // namespace host
