#include "platform/host/text_output.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

#include "platform/pc/immortal.h"

namespace host {

namespace {
ConsoleWriter* standard_output = nullptr;
}  // namespace

void ConsoleWriter::write(std::span<const char> bytes) {
  // Another console stream (standard error on the same terminal) comes after what the
  // standard output was given before it.
  if (standard_output != nullptr && standard_output != this) standard_output->write_pending();
  if (queries_ != nullptr) {
    queries_->scan_output(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), Clock::now());
  }
  if (!text_mode_) {
    put(bytes.data(), bytes.size());
    return;
  }
  // One system call per chunk: a line printed at once goes out in one write.
  constexpr std::size_t chunk = 4096;
  std::array<char, chunk> out;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  std::size_t used = 0;
  for (const char c : bytes) {
    if (used + 2 > out.size()) {
      put(out.data(), used);
      used = 0;
    }
    if (c == '\n') out[used++] = '\r';
    out[used++] = c;
  }
  put(out.data(), used);
}

void ConsoleWriter::put(const char* data, std::size_t size) {
  if (!deferring_) {
    write_raw(data, size);
    return;
  }
  if (pending_.empty()) since_ = Clock::now();
  pending_.insert(pending_.end(), data, data + size);
  if (pending_.size() >= deferred_limit) write_pending();
}

void ConsoleWriter::write_pending() {
  if (pending_.empty()) return;
  write_raw(pending_.data(), pending_.size());
  pending_.clear();
}

void ConsoleWriter::write_raw(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else's non-blocking flag on a shared descriptor: wait as a blocking
      // write would have.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    } else {
      return;
    }
  }
}

namespace {

ssize_t write_cookie(void* cookie, const char* data, std::size_t size) {
  static_cast<ConsoleWriter*>(cookie)->write(std::span(data, size));
  return static_cast<ssize_t>(size);
}

// A std::streambuf without a buffer of its own: every byte goes straight into a stdio
// stream, so that cout and printf keep the order of the calls; flush and endl flush it.
class StdioBuf final : public std::streambuf {
 public:
  explicit StdioBuf(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

// One console stream: its writer, the stdio stream over it and the streambuf for the
// C++ streams. Never destroyed: exit handlers and static destructors still print.
struct TextStream {
  TextStream(int fd, int buffering, TerminalQueries* queries, bool deferring)
      : writer(fd, true, queries, deferring),
        file(fopencookie(&writer, "w", cookie_io_functions_t{nullptr, write_cookie, nullptr, nullptr})),
        buf(file) {
    if (file != nullptr) std::setvbuf(file, nullptr, buffering, BUFSIZ);
  }
  ConsoleWriter writer;
  std::FILE* file;
  StdioBuf buf;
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

void install_text_streams(TerminalQueries& queries, bool stderr_text) {
  static const std::ios_base::Init streams_ready;  // std::cout exists before main's TU made it
  static pc::Immortal<TextStream> out(STDOUT_FILENO, _IOLBF, &queries, true);
  if (install(out.get(), stdout, {&std::cout})) {
    standard_output = &out.get().writer;
  } else {
    std::perror("kolven: standard output: cannot set up text mode");
  }
  if (!stderr_text) return;
  static pc::Immortal<TextStream> err(STDERR_FILENO, _IONBF, nullptr, false);
  if (!install(err.get(), stderr, {&std::cerr, &std::clog})) {
    std::perror("kolven: standard error: cannot set up text mode");
  }
}

}  // namespace host
