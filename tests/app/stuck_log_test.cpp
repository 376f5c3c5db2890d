// The real kolven program with a log that takes nothing: a FIFO whose reader holds it
// open and never reads. The session goes on once the log stopped, and every end comes
// as it would without the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::Pty;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;

// `bytes` into `fd` within `seconds`: false when the program took them no more.
bool send_within(int fd, std::string_view bytes, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!bytes.empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
  return true;
}

struct StuckCase {
  const char* name;
  const char* format;
  const char* keys;  // typed to end it, or null
  int signal;        // sent to end it, or 0
  int status;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckLog : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckLog, StopsOnceAndTheSessionGoesOnToItsEnd) {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
  const StuckCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string fifo = dir / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // never read
  ASSERT_GE(reader.get(), 0);
  Session session(
      Launch{KOLVEN_BINARY, {"--log", fifo, "--log-format", c.format, line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output() << session.errors();
  // More than the FIFO holds, whatever the format makes of it.
  ASSERT_EQ(fcntl(line.master.get(), F_SETFL, O_NONBLOCK), 0);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(send_within(line.master.get(), std::string(4000, 'x') + "\r\n", 30)) << "the line is read no more";
    session.settle(5);
    session.forget_output();
  }
  ASSERT_TRUE(send_within(line.master.get(), "after\r\n", 30));
  EXPECT_TRUE(session.wait_for("after", 30)) << "the screen stopped with the log: " << session.errors();
  const std::string said = "kolven: log file " + fifo + ": cannot write: it takes nothing (the log stops here)\n";
  EXPECT_TRUE(session.errors_show(said)) << session.errors();
  session.type("k");
  std::string sent;
  EXPECT_TRUE(kolven::testing::read_until(line.master.get(), sent, "k")) << "keys still go out";
  if (c.keys != nullptr) session.type(c.keys);
  if (c.signal != 0) kill(session.pid(), c.signal);
  EXPECT_EQ(session.wait_exit(30), c.status) << session.errors();
  EXPECT_EQ(session.errors().find(said), session.errors().rfind(said)) << "said once: " << session.errors();
}

const StuckCase stuck_cases[] = {
    {"RawAltX", "raw", "\x1bx", 0, 0},
    {"TextSigterm", "text", nullptr, SIGTERM, 128 + SIGTERM},
    {"LineSigterm", "line", nullptr, SIGTERM, 128 + SIGTERM},
    {"HexSigterm", "hex", nullptr, SIGTERM, 128 + SIGTERM},
    {"HexAltX", "hex", "\x1bx", 0, 0},
    {"TextCtrlC", "text", "\x03", 0, 255},
};
INSTANTIATE_TEST_SUITE_P(Kolven, StuckLog, ::testing::ValuesIn(stuck_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
