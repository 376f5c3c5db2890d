#include "platform/host/console/text_output.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <streambuf>
#include <utility>

#include "platform/host/core/quiet_write.h"
#include "platform/common/immortal.h"

namespace host {

namespace {

bool regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ConsoleWriter* standard_output = nullptr;
ConsoleWriter* standard_error = nullptr;

// Set by a signal handler when the process is to end; the deadline is the main flow's.
volatile std::sig_atomic_t giving_up = 0;
std::optional<Time> give_up_at;

constexpr const char* line_end = "\r\n";

// Whether `fd` takes a write before `deadline`. A regular file always does.
bool writable_before(int fd, Time deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0 && (p.revents & POLLOUT) != 0;
}

// The same from a signal handler: clock_gettime and poll are async-signal-safe.
std::int64_t monotonic_ms() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// write(2) of `bytes`, giving up what `fd` does not take within the fault wait.
void write_at_fault(int fd, std::span<const char> bytes) noexcept {
  const std::int64_t deadline = monotonic_ms() + ConsoleWriter::fault_wait.count();
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const std::int64_t wait = deadline - monotonic_ms();
    if (wait < 0) return;
    const int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

void give_up_blocked_output() noexcept { giving_up = 1; }
bool output_given_up() noexcept { return giving_up != 0; }

Time ending_write_deadline() {
  if (!give_up_at) give_up_at = Clock::now() + ending_write_wait;
  return *give_up_at;
}

void ConsoleWriter::write(std::span<const char> bytes) {
  // Standard error on the same terminal comes after what the standard output was given
  // before it, and on a line of its own: not glued to what was typed.
  start_line_of_its_own();
  if (const auto raw = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      queries_ != nullptr && queries_->may_hold_query(raw)) {
    queries_->scan_output(raw, Clock::now());
  }
  if (!bytes.empty() && stream_ == ConsoleStream::output)
    mid_line_.store(bytes.back() != '\n', std::memory_order_relaxed);
  if (deferring_ && defer(bytes)) return;
  write_through(bytes);
}

void ConsoleWriter::start_line_of_its_own() {
  if (stream_ != ConsoleStream::error || standard_output == nullptr) return;
  standard_output->write_pending();
  if (standard_output->mid_line_.exchange(false, std::memory_order_relaxed)) put(line_end, 2);
}

// One system call per chunk: a line printed at once goes out in one write.
void ConsoleWriter::write_through(std::span<const char> bytes) {
  constexpr std::size_t chunk = 4096;
  std::array<char, chunk> out;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  std::size_t used = 0;
  for (const char c : bytes) {
    if (used + 2 > out.size()) {
      put(out.data(), used);
      used = 0;
    }
    used = put_text(out, used, c);
  }
  put(out.data(), used);
}

// Straight into the deferred bytes, with no copy in between: the screen's usual case,
// a byte at a time. False, and nothing taken, while a write of them is under way (a
// message about it is being written).
bool ConsoleWriter::defer(std::span<const char> bytes) {
  if (writing_pending_) return false;
  std::size_t held = pending_size_.load(std::memory_order_relaxed);
  const bool at_once = std::exchange(at_once_, false);
  // Written at once, it never waits: no start of a wait to note.
  if (held == 0 && !bytes.empty() && !at_once) since_ = Clock::now();
  for (const char c : bytes) {
    if (held + 2 > pending_.size()) {
      pending_size_.store(held, std::memory_order_release);
      write_pending();
      held = 0;
      since_ = Clock::now();
    }
    held = put_text(pending_, held, c);
  }
  pending_size_.store(held, std::memory_order_release);
  if (held >= deferred_limit || at_once) write_pending();
  return true;
}

// Small, so that the screen's usual write (write_pending()) has it in place.
inline void ConsoleWriter::write_raw(const char* data, std::size_t size) {
  if (*log_wanted_) links_.log(std::span(data, size));
  // The usual case: a terminal or a pipe that takes it all in one write.
  if (giving_up == 0 && !size_limited_) {
    const ssize_t n = ::write(fd_, data, size);
    if (n == static_cast<ssize_t>(size)) return;
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    }  // else the loop below writes again and finds out why
  }
  write_rest(data, size);
}

void ConsoleWriter::put(const char* data, std::size_t size) {
  if (!deferring_) {
    write_raw(data, size);
    return;
  }
  std::size_t held = pending_size_.load(std::memory_order_relaxed);
  if (held + size > pending_.size()) {
    write_pending();
    held = pending_size_.load(std::memory_order_relaxed);
  }
  if (held + size > pending_.size()) {
    write_raw(data, size);  // more than the buffer holds, and nothing else before it
    return;
  }
  if (held == 0) since_ = Clock::now();
  std::copy_n(data, size, pending_.begin() + static_cast<std::ptrdiff_t>(held));
  pending_size_.store(held + size, std::memory_order_release);
  if (held + size >= deferred_limit) write_pending();
}

void ConsoleWriter::write_for(ScreenOccasion occasion, Time held_before) {
  switch (occasion) {
    case ScreenOccasion::busy_point:
      if (pending_size_.load(std::memory_order_relaxed) != 0 && since_ <= held_before) write_pending();
      return;
    case ScreenOccasion::woke_to_one_byte: at_once_ = true; return;
    case ScreenOccasion::before_wait:
    case ScreenOccasion::before_send:
    case ScreenOccasion::before_message:
    case ScreenOccasion::exit_begins: write_pending(); return;
    case ScreenOccasion::exit_step:
      write_pending();
      deferring_ = false;
      quick_ = false;
      return;
  }
}

void ConsoleWriter::write_out(std::size_t held) {
  writing_pending_ = true;
  quick_ = false;
  write_raw(pending_.data(), held);
  pending_size_.store(0, std::memory_order_release);
  writing_pending_ = false;
  quick_ = deferring_;
}

ConsoleWriter::ConsoleWriter(int fd, ConsoleStream stream, TerminalQueries* queries)
    : fd_(fd),
      size_limited_(regular_file(fd)),
      stream_(stream),
      queries_(queries),
      deferring_(stream == ConsoleStream::output),
      quick_(deferring_) {}

void ConsoleWriter::write_rest(const char* data, std::size_t size) {
  while (size > 0) {
    // Ending on a signal: what the host does not take soon is given up, in pieces that
    // a pipe with room takes without blocking.
    std::size_t piece = size;
    if (giving_up != 0) {
      if (!writable_before(fd_, ending_write_deadline())) return;
      piece = std::min<std::size_t>(size, PIPE_BUF);
    }
    // A screen that is a file past ulimit -f fails as a full disk does; a closed pipe
    // still ends the process by its SIGPIPE.
    const ssize_t n = size_limited_ ? write_quietly(fd_, data, piece, OwnSignals::file_size)
                                    : ::write(fd_, data, piece);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else's non-blocking flag on a shared descriptor: wait as a blocking
      // write would have. A signal ends the wait, and the loop looks again.
      pollfd p{fd_, POLLOUT, 0};
      if (giving_up == 0 && ::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    } else {
      if (n < 0) report_failure(errno);
      return;
    }
  }
}

// Once: the output goes on being dropped quietly. A closed pipe says nothing here, for
// its SIGPIPE ends the process with a line of its own.
void ConsoleWriter::report_failure(int error) {
  if (failure_said_ || stream_ != ConsoleStream::output || error == EPIPE || links_.report == nullptr) return;
  failure_said_ = true;
  links_.report(system_failure("standard output: cannot write", error));
}

void ConsoleWriter::write_pending_at_fault() noexcept {
  const std::size_t held = pending_size_.load(std::memory_order_acquire);
  if (links_.log_at_fault != nullptr && stream_ == ConsoleStream::output) {
    links_.log_at_fault(std::span(pending_.data(), held), write_at_fault);
  }
  write_at_fault(fd_, std::span(pending_.data(), held));
  pending_size_.store(0, std::memory_order_release);
}

void end_screen_line_at_exit() {
  if (standard_error != nullptr) standard_error->start_line_of_its_own();
}

void write_pending_console_output_at_fault() noexcept {
  if (standard_output != nullptr) standard_output->write_pending_at_fault();
}

void write_error_at_fault(std::span<const char> line) noexcept {
  if (standard_error != nullptr && standard_output != nullptr && standard_output->mid_line()) {
    write_at_fault(STDERR_FILENO, std::span(line_end, 2));
  }
  write_at_fault(STDERR_FILENO, line);
}

namespace {

ssize_t write_cookie(void* cookie, const char* data, std::size_t size) {
  static_cast<ConsoleWriter*>(cookie)->write(std::span(data, size));
  return static_cast<ssize_t>(size);
}

// The C++ streams' buffer: none of its own, every byte straight to the console writer,
// after what printf left in the stdio stream, so that cout and printf keep the order of
// the calls; flush and endl flush the stdio stream too. (A put area would let a byte
// pass what printf holds back: the stdio stream is asked at every byte.)
// What printf left in `file`'s buffer, asked at every byte of the screen: the C
// library's own fields where its FILE says them (a narrow stream, as ours is).
inline bool holds_bytes(std::FILE* file) {
#if defined(__GLIBC__)
  if (file->_mode <= 0) return file->_IO_write_ptr != file->_IO_write_base;
#endif
  return __fpending(file) != 0;
}

class ConsoleBuf final : public std::streambuf {
 public:
  ConsoleBuf(std::FILE* file, ConsoleWriter& writer) : file_(file), writer_(writer) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (!catch_up()) return traits_type::eof();
    writer_.write_byte(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!catch_up()) return 0;
    if (n == 1) {
      writer_.write_byte(*s);
    } else {
      writer_.write(std::span(s, static_cast<std::size_t>(n)));
    }
    return n;
  }
  int sync() override { return catch_up() ? 0 : -1; }

 public:
  // What overflow() and sync() do, for put_to_console() and flush_console().
  bool put(char c) {
    if (!catch_up()) return false;
    writer_.write_byte(c);
    return true;
  }
  // What printf left in the stdio buffer goes first.
  bool catch_up() { return file_ == nullptr || !holds_bytes(file_) || std::fflush(file_) == 0; }

 private:
  std::FILE* file_;
  ConsoleWriter& writer_;
};

// One console stream: its writer, the stdio stream over it and the streambuf for the
// C++ streams. Never destroyed: exit handlers and static destructors still print.
struct TextStream {
  TextStream(int fd, ConsoleStream stream, int buffering, TerminalQueries* queries)
      : writer(fd, stream, queries),
        file(fopencookie(&writer, "w", cookie_io_functions_t{nullptr, write_cookie, nullptr, nullptr})),
        buf(file, writer) {
    if (file != nullptr) std::setvbuf(file, nullptr, buffering, BUFSIZ);
  }
  ConsoleWriter writer;
  std::FILE* file;
  ConsoleBuf buf;
};

bool install(TextStream& stream, std::FILE*& c_stream, std::initializer_list<std::ostream*> cxx_streams) {
  if (stream.file == nullptr) return false;
  std::fflush(c_stream);
  c_stream = stream.file;
  for (std::ostream* s : cxx_streams) s->rdbuf(&stream.buf);
  return true;
}

}  // namespace

ConsoleWriter* console_output() { return standard_output; }

namespace {

ConsoleBuf* standard_output_buf = nullptr;

// `os` writes to the standard output's buffer, and put() and flush() there would do no
// more than the buffer's own calls: a good state, nothing tied, no unitbuf.
ConsoleBuf* plain_console(const std::ostream& os) {
  if (&os == &std::cout) {
    // The program's stream, whose layout the compiler knows: no look through its base.
    if (std::cout.rdbuf() != standard_output_buf || standard_output_buf == nullptr) return nullptr;
    if (std::cout.rdstate() != std::ios_base::goodbit || std::cout.tie() != nullptr) return nullptr;
    if ((std::cout.flags() & std::ios_base::unitbuf) != 0) return nullptr;
    return standard_output_buf;
  }
  if (standard_output_buf == nullptr || os.rdbuf() != standard_output_buf) return nullptr;
  if (os.rdstate() != std::ios_base::goodbit || os.tie() != nullptr) return nullptr;
  if ((os.flags() & std::ios_base::unitbuf) != 0) return nullptr;
  return standard_output_buf;
}

}  // namespace

bool put_to_console(std::ostream& os, char c) {
  ConsoleBuf* buf = plain_console(os);
  if (buf == nullptr) return false;
  if (!buf->put(c)) os.setstate(std::ios_base::badbit);
  return true;
}

bool flush_console(std::ostream& os) {
  ConsoleBuf* buf = plain_console(os);
  if (buf == nullptr) return false;
  if (!buf->catch_up()) os.setstate(std::ios_base::badbit);
  return true;
}

std::vector<Failure> install_text_streams(TerminalQueries& queries, bool stderr_text, const WriterLinks& links) {
  std::vector<Failure> failures;
  static const std::ios_base::Init streams_ready;  // std::cout exists before main's TU made it
  static common::Immortal<TextStream> out(STDOUT_FILENO, ConsoleStream::output, _IOLBF, &queries);
  out.get().writer.link(links);
  if (install(out.get(), stdout, {&std::cout})) {
    standard_output = &out.get().writer;
    standard_output_buf = &out.get().buf;
  } else {
    failures.push_back(system_failure("standard output: cannot set up text mode"));
  }
  if (!stderr_text) return failures;
  static common::Immortal<TextStream> err(STDERR_FILENO, ConsoleStream::error, _IONBF, nullptr);
  if (install(err.get(), stderr, {&std::cerr, &std::clog})) {
    standard_error = &err.get().writer;
  } else {
    failures.push_back(system_failure("standard error: cannot set up text mode"));
  }
  return failures;
}

}  // namespace host
