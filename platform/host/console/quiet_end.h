// When a session that nobody types in ends: once nothing has been typed or received
// for a while (kolven's --exit-after), counted from the first look at the keyboard or
// from the end of its input. Pure: times and byte counts in, so tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/host/core/clock.h"

namespace host {

class QuietEnd {
 public:
  // Counting begins at the first activity (a look at the keyboard) or, when
  // `from_end_of_input`, once the input has ended.
  void arm(std::chrono::milliseconds quiet, bool from_end_of_input) {
    quiet_ = quiet;
    from_end_ = from_end_of_input;
    note_watching();
  }
  // Counted from the first look, the end of the input is no key: the quiet goes on.
  void input_ended(Time now) {
    input_ended_ = true;
    note_watching();
    if (from_end_) activity(now);
  }
  // Whether the quiet is being watched: until it ends the session, once. Asked at every
  // key test, so kept as a flag.
  bool watching() const { return watching_; }
  // The lines have brought `total` bytes so far: whether that is news (the first count
  // seen is, so that counting never starts too early).
  bool line_moved(std::uint64_t total) {
    const bool moved = !line_total_ || *line_total_ != total;
    line_total_ = total;
    return moved;
  }
  // A key taken or a line byte at `now`: the quiet begins again.
  void activity(Time now) {
    if (watching()) since_ = now;
  }
  std::optional<Time> deadline() const {
    if (!watching() || !since_) return std::nullopt;
    return *since_ + *quiet_;
  }
  // True once, when the quiet has lasted long enough by `now`.
  bool ends(Time now) {
    const auto due = deadline();
    if (!due || now < *due) return false;
    over_ = true;
    note_watching();
    return true;
  }

 private:
  void note_watching() { watching_ = quiet_ && !over_ && (!from_end_ || input_ended_); }

  std::optional<std::chrono::milliseconds> quiet_;
  bool from_end_ = false;
  bool input_ended_ = false;
  bool over_ = false;
  bool watching_ = false;
  std::optional<Time> since_;
  std::optional<std::uint64_t> line_total_;
};

}  // namespace host
