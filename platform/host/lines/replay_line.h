// A far end played from a trace that --log-format hex wrote (replay:FILE): a device
// simulator made from a capture.
//
//   < rows     sent to the UART as the device sent them, each after the pause its stamp
//              shows since the row before, counted from when that row was played (a
//              < row once the UART took its last byte, a > row once its last byte came);
//              rows with one stamp go as fast as the UART takes them
//   > rows     the bytes expected from the program, compared as one stream, however
//              they come split or joined; they may come ahead of the rows before them
//   ! rows     passed over
//   a byte that differs   said once, with the row's line and what came instead; from
//              then on nothing more is sent and what comes is taken
//   the end    said once what it sent is on the screen; then a quiet device that
//              takes what comes, and never hangs up
//
// The file is checked whole when it is opened and read again a row at a time as it
// plays: a trace of any size plays in the memory of two buffers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/host/core/clock.h"
#include "platform/host/core/descriptor.h"
#include "platform/host/core/failure.h"
#include "platform/host/lines/line_share.h"
#include "platform/host/lines/trace_reader.h"
#include "platform/host/loop/event_loop.h"
#include "platform/pc/line.h"

namespace host {

// Whether a trace that cannot be opened may yet be there (--wait waits for it): its path
// names nothing yet.
bool trace_may_appear(const std::string& path);

class ReplayLine final : public pc::LineBackend, public Watched, public SharedEnd {
 public:
  // After a differing byte, what comes after it is gathered this long at most (up to
  // the row's length) before the difference is said.
  static constexpr std::chrono::milliseconds gather_limit{100};
  // The end is said once what the far end sent is on the screen: at the loop's next
  // wait (the program idle, its screen written), or this long after, as a lost line is.
  static constexpr std::chrono::milliseconds shown_limit{500};
  // Stamps may lie millennia apart (0000 to 9999): no pause is waited longer than this,
  // which the clock's nanoseconds hold.
  static constexpr std::chrono::microseconds longest_pause = std::chrono::hours(24 * 366);

  // The trace at `path`, checked whole: a file that is not a trace is refused with its
  // line and what is wrong.
  static Result<std::unique_ptr<ReplayLine>> open(unsigned com, const std::string& path);

  ReplayLine(unsigned com, std::string path, Descriptor file);
  ReplayLine(const ReplayLine&) = delete;
  ReplayLine& operator=(const ReplayLine&) = delete;
  ~ReplayLine() override;

  std::size_t receive(std::span<std::uint8_t> room) override;
  bool transmit(std::uint8_t byte) override;
  // A share client's byte reaches the far end as the program's do: checked against the
  // trace, taken at once.
  bool send_from_client(std::uint8_t byte) override;
  void apply(const pc::LineSettings& /*settings*/) override {}
  void set_modem_control(const pc::ModemControl& /*control*/) override {}
  std::uint8_t modem_status() override;
  bool can_hold_back() const override { return true; }

  // No descriptor to wait on, as lines are plugged in: only the pause before a < row,
  // the gathering of a difference and the end to say.
  int read_wait_fd() const override { return -1; }
  int write_wait_fd() const override { return -1; }
  void became_readable() override {}
  void became_writable() override {}
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now, bool loop_waits) override;

 private:
  enum class State { playing, diverged, ended };

  // What differed, gathered until it is said.
  struct Difference {
    std::size_t line = 0;  // 0: past the last > row
    TraceRow expected;
    std::array<std::uint8_t, TraceRow::most_bytes> got{};
    std::size_t got_size = 0;
    Time say_by{};
    // As many bytes as the row has, or any that come meanwhile after the last > row.
    std::size_t wanted() const { return expected.size != 0 ? expected.size : got.size(); }
  };

  void advance(Time now);
  void mark_due();
  void take(std::uint8_t byte);
  bool take_next_row(Time now);
  void match(std::uint8_t byte, Time now);
  bool next_expected();
  void diverge(std::uint8_t byte, Time now);
  void say_difference();
  void stop(const Failure& why);
  void say_end();
  std::string where(std::size_t line) const;

  unsigned com_;
  std::string path_;
  Descriptor file_;
  State state_ = State::playing;

  // The play: the row under way, when it may go, what of it went.
  TraceReader play_;
  std::optional<TraceRow> row_;
  Time due_{};
  bool due_marked_ = false;  // the UART was told the row may go
  std::size_t sent_ = 0;
  std::optional<std::int64_t> last_stamp_;  // of the row played last
  Time last_played_{};
  std::uint64_t expected_rows_reached_ = 0;  // > rows the play has come to

  // The program's bytes against the > rows, ahead of the play if they come early.
  TraceReader expect_;
  std::optional<TraceRow> expected_;
  std::size_t matched_ = 0;
  std::uint64_t expected_rows_matched_ = 0;
  bool expect_ended_ = false;

  std::optional<Difference> difference_;
  std::optional<Time> end_said_by_;  // the end is yet to be said, by then at the latest
};

}  // namespace host
