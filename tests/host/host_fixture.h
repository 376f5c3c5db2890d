// One board in its power-on state whose COM1 comes from KOLVEN_COM1, a lock directory
// and a temporary directory of the test's own, standard error captured, and the port
// accesses a polling driver makes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/core/descriptor.h"
#include "platform/host/loop/event_loop.h"
#include "platform/dos/delivery.h"
#include "platform/host/lines/line_factory.h"
#include "platform/pc/board.h"
#include "platform/pc/uart_regs.h"
#include "support/session.h"

namespace host::testing {

using Bytes = std::vector<std::uint8_t>;

// What a key test or a timed wait does now and then: the event loop looks at the host
// (lines that ran dry and are ready may read again, retries that are due are made) and
// held lines whose port is set up are let go.
inline void look_at_host() {
  dos::release_set_up_lines();
  (void)host::event_loop().poll_now(-1);
}
using namespace std::chrono_literals;

inline constexpr std::uint16_t com1 = 0x3F8;
inline constexpr auto patience = 10s;  // generous: only catches a hang

inline std::uint16_t at(std::uint8_t offset) { return static_cast<std::uint16_t>(com1 + offset); }

// A directory under /tmp, removed with what is left in it.
using kolven::testing::TempDir;

// A pseudo-terminal pair: the test keeps the master, the line opens the slave.
struct TestPty {
  Descriptor master;
  std::string slave;

  static TestPty open() {
    TestPty p;
    p.master = Descriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (p.master && ::grantpt(p.master.get()) == 0 && ::unlockpt(p.master.get()) == 0)
      p.slave = ::ptsname(p.master.get());
    return p;
  }

  // A descriptor of the test's own on the slave, to count what the line has not read
  // yet (unread()): opened before the line takes the device for exclusive use.
  Descriptor open_slave() const {
    return Descriptor(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
};

// Waits until the slave that `slave_fd` is open on holds `n` unread bytes: the pty hands
// the master's bytes over a moment later. True once they are there.
inline bool unread(int slave_fd, int n) {
  const auto end = std::chrono::steady_clock::now() + patience;
  int count = 0;
  while (::ioctl(slave_fd, FIONREAD, &count) == 0 && count < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  return count >= n;
}

// Standard error (descriptor 2) goes to a file while this lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = Descriptor(::dup(STDERR_FILENO));
    const Descriptor into(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(into.get(), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string file_;
  Descriptor saved_;
};

// Everything `fd` has now and within `wait` after, until `count` bytes came.
inline Bytes read_from(int fd, std::size_t count, std::chrono::milliseconds wait = patience) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

inline bool write_to(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + patience;
  while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else std::this_thread::sleep_for(1ms);
  }
  return done == bytes.size();
}

inline Bytes all_byte_values() {
  Bytes b(256);
  for (unsigned i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

class HostLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::board().reset();
    ::setenv("KOLVEN_LOCK_DIR", locks.path().c_str(), 1);
    ::unsetenv("KOLVEN_COM1");
  }
  void TearDown() override {
    if (HasFailure()) std::printf("standard error of the test:\n%s\n", err.text().c_str());
    pc::board().reset();
    ::unsetenv("KOLVEN_COM1");
    ::unsetenv("KOLVEN_LOCK_DIR");
  }

  static std::uint8_t in(std::uint16_t port) { return pc::board().in(port); }
  static void out(std::uint16_t port, std::uint8_t value) { pc::board().out(port, value); }

  // COM1 on what KOLVEN_COM1 names, opened and plugged in as the start-up does.
  static void plug_from_env() {
    if (auto port = host::open_port_from_env(0)) {
      pc::board().attach(0, std::move(port.line));
      if (port.watched != nullptr) host::event_loop().add(*port.watched);
    }
  }
  // COM1 on `value`. True when a UART answers there, as the driver's presence test asks.
  static bool plug(const std::string& value) {
    ::setenv("KOLVEN_COM1", value.c_str(), 1);
    plug_from_env();
    return in(at(pc::uart::reg::lcr)) != 0xFF;
  }

  // Speed and framing as a driver programs them: DLAB, the divisor, then LCR.
  static void program(std::uint16_t divisor, std::uint8_t lcr) {
    out(at(pc::uart::reg::lcr), pc::uart::lcr::dlab);
    out(at(pc::uart::reg::dll), static_cast<std::uint8_t>(divisor & 0xFF));
    out(at(pc::uart::reg::dlm), static_cast<std::uint8_t>(divisor >> 8));
    out(at(pc::uart::reg::lcr), lcr);
  }

  // Polled transmission: wait for THRE, then write THR. False when THRE stays clear.
  static bool send(std::uint8_t byte) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!(in(at(pc::uart::reg::lsr)) & pc::uart::lsr::thre)) {
      if (std::chrono::steady_clock::now() > end) return false;
      look_at_host();
      std::this_thread::sleep_for(1ms);
    }
    out(at(pc::uart::reg::thr), byte);
    return true;
  }
  static bool send_all(const Bytes& bytes) {
    for (const std::uint8_t b : bytes) {
      if (!send(b)) return false;
    }
    return true;
  }

  // Polled reception, one polling round (a key test) per pass, until `count` bytes.
  static Bytes receive(std::size_t count, std::chrono::milliseconds wait = patience) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      look_at_host();
      bool any = false;
      while (in(at(pc::uart::reg::lsr)) & pc::uart::lsr::dr) {
        got.push_back(in(at(pc::uart::reg::rbr)));
        any = true;
      }
      if (!any) std::this_thread::sleep_for(200us);
    }
    return got;
  }

  // Polling rounds until `done` or patience runs out.
  static bool rounds_until(const std::function<bool()>& done, std::chrono::milliseconds wait = patience) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      look_at_host();
      in(at(pc::uart::reg::lsr));
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  TempDir locks;
  TempDir dir;
  StderrCapture err{dir / "stderr"};
};

}  // namespace host::testing
