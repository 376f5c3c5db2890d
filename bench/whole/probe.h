// What the whole-program benches share: a process's CPU time, wakeups and memory read
// from /proc, data to send, and a check that a stream arrived byte-exact.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace kolven::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One process seen through /proc, summed over its threads (none expected, but a
// thread would otherwise hide its share).
class Proc {
 public:
  explicit Proc(pid_t pid) : dir_("/proc/" + std::to_string(pid)) {}

  // Time on a CPU, from the scheduler's nanosecond count rather than clock ticks,
  // which are too coarse for an idle process.
  double cpu_seconds() const {
    double ns = 0;
    for_each_task([&](const std::filesystem::path& task) {
      std::ifstream in(task / "schedstat");
      double run = 0;
      if (in >> run) ns += run;
    });
    return ns / 1e9;
  }

  // Each time the process blocked and was woken again.
  long wakeups() const {
    long n = 0;
    for_each_task([&](const std::filesystem::path& task) {
      n += std::max(0L, field(task / "status", "voluntary_ctxt_switches:"));
    });
    return n;
  }

  long rss_kib() const { return field(dir_ / "status", "VmRSS:"); }
  long peak_rss_kib() const { return field(dir_ / "status", "VmHWM:"); }

 private:
  template <typename F>
  void for_each_task(F f) const {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir_ / "task", ec)) f(task.path());
  }
  static long field(const std::filesystem::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string word;
    while (in >> word) {
      if (word == key) {
        long value = -1;
        in >> value;
        return value;
      }
      in.ignore(4096, '\n');
    }
    return -1;
  }

  std::filesystem::path dir_;
};

// Printable text in lines of varying length, drawn from `alphabet`; the same seed gives
// the same text. Without line feeds when `lines` is false.
class Text {
 public:
  Text(std::string alphabet, bool lines, std::uint32_t seed = 1)
      : alphabet_(std::move(alphabet)), lines_(lines), state_(seed) {}

  std::string next(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (lines_ && left_in_line_ == 0) {
        if (started_) {
          out.push_back('\n');
          started_ = false;
          continue;
        }
        left_in_line_ = 1 + random() % max_line;
        started_ = true;
      }
      out.push_back(alphabet_[random() % alphabet_.size()]);
      if (lines_) --left_in_line_;
    }
    return out;
  }

 private:
  static constexpr std::uint32_t max_line = 100;
  std::uint32_t random() {  // xorshift: fast and the same everywhere
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  std::string alphabet_;
  bool lines_;
  std::uint32_t state_;
  std::uint32_t left_in_line_ = 0;
  bool started_ = false;
};

inline std::string printable() {
  std::string s;
  for (char c = ' '; c <= '~'; ++c) s.push_back(c);
  return s;
}

// Compares what arrived with what was sent, in order; a screen in DOS text mode shows
// each line feed as CR LF. After a byte that does not fit, the next arrivals are looked
// for further on in what was sent, so a lost run of bytes is counted as lost and the
// check goes on, rather than calling everything after it wrong.
class StreamCheck {
 public:
  explicit StreamCheck(bool lf_as_crlf = false) : lf_as_crlf_(lf_as_crlf) {}

  void sent(std::string_view bytes) {
    for (const char c : bytes) {
      if (lf_as_crlf_ && c == '\n') expected_.push_back('\r');
      expected_.push_back(c);
    }
    sent_ += bytes.size();
  }
  void arrived(char c) {
    ++arrived_;
    if (first_wrong_at_ != none && got_after_.size() < context) got_after_.push_back(c);
    if (unplaced_.empty() && at_ < expected_.size() && expected_[at_] == c) {
      advance(1);
      return;
    }
    if (first_wrong_at_ == none) {
      first_wrong_at_ = arrived_ - 1;
      expected_after_ = expected_.substr(at_, context);
      got_after_.push_back(c);
    }
    unplaced_.push_back(c);
    if (unplaced_.size() < resync_length) return;
    const std::size_t found = expected_.find(unplaced_, at_);
    if (found == std::string::npos || found - at_ > resync_window) {
      ++wrong_;  // a byte that was never sent there
      unplaced_.erase(0, 1);
      return;
    }
    lost_ += found - at_;
    ++gaps_;
    at_ = found;
    advance(unplaced_.size());
    unplaced_.clear();
  }
  void arrived(std::string_view bytes) {
    for (const char c : bytes) arrived(c);
  }

  std::size_t sent_bytes() const { return sent_; }
  std::size_t arrived_bytes() const { return arrived_; }
  // Expected bytes that did not come: gaps in the middle and what is still awaited.
  std::size_t lost_bytes() const { return lost_ + missing_bytes(); }
  std::size_t gaps() const { return gaps_; }
  std::size_t wrong_bytes() const { return wrong_ + unplaced_.size(); }
  // What is still awaited at the end.
  std::size_t missing_bytes() const { return expected_.size() - at_; }
  bool exact() const { return lost_bytes() == 0 && wrong_bytes() == 0; }
  std::string first_wrong() const {
    if (first_wrong_at_ == none) return "none";
    return "at byte " + std::to_string(first_wrong_at_) + ": expected \"" + escaped(expected_after_) + "\", got \"" +
           escaped(got_after_) + "\"";
  }

 private:
  void advance(std::size_t n) {
    at_ += n;
    if (at_ == expected_.size() || at_ > compact_at) {
      expected_.erase(0, at_);
      at_ = 0;
    }
  }
  static std::string escaped(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
      if (c == '\r') out += "\\r";
      else if (c == '\n') out += "\\n";
      else if (c == '"' || c == '\\') out += std::string("\\") + c;
      else if (c >= ' ' && c <= '~') out.push_back(c);
      else out += std::string("\\x") + hex[(c >> 4) & 0xf] + hex[c & 0xf];
    }
    return out;
  }

  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  static constexpr std::size_t compact_at = 1U << 16;
  static constexpr std::size_t context = 40;
  static constexpr std::size_t resync_length = 16;        // random text: a match this long is no accident
  static constexpr std::size_t resync_window = 1U << 20;  // further off is not a gap but garbage
  bool lf_as_crlf_;
  std::string expected_;
  std::size_t at_ = 0;
  std::size_t sent_ = 0;
  std::size_t arrived_ = 0;
  std::size_t lost_ = 0;
  std::size_t gaps_ = 0;
  std::size_t wrong_ = 0;
  std::string unplaced_;
  std::size_t first_wrong_at_ = none;
  std::string expected_after_;
  std::string got_after_;
};

// Reads what `fd` has now (waiting up to `timeout_ms` for the first byte) and appends it.
inline std::size_t take(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return 0;
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return 0;
  into.append(buf, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// Reads and drops what `fd` gives until it has been quiet for `quiet_ms`.
inline void drain(int fd, int quiet_ms) {
  std::string junk;
  while (take(fd, junk, quiet_ms) > 0) junk.clear();
}

// Writes as much of `bytes` as `fd` takes now; returns how much.
inline std::size_t offer(int fd, std::string_view bytes) {
  const ssize_t n = write(fd, bytes.data(), bytes.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Sends `mark` on the line until it shows on the screen: then the program is reading
// both. A program may flush its line when it opens it, so a first mark can be lost.
inline bool wait_ready(int line, int screen, char mark, double seconds = 20) {
  const auto t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    offer(line, std::string_view(&mark, 1));
    std::string got;
    const auto sent_at = Clock::now();
    while (seconds_since(sent_at) < 1.0) {
      take(screen, got, 50);
      if (got.find(mark) != std::string::npos) {
        drain(screen, 300);
        return true;
      }
    }
  }
  return false;
}

}  // namespace kolven::bench
