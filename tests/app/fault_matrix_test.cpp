// Every way out of the real kolven program, each while its line is idle and while the
// far end floods it: the exit status, the console's settings as they were before the
// start, the lock file and the pty link removed, and an end within a generous bound.
// COM1 is the slave of a pty that the test holds, taken as a serial device (a lock
// file); COM2 a pty of kolven's own with a link to it; for a way out during start-up,
// COM3 a tcp: server that never answers. Some cells are also covered
// on their own elsewhere; this table is the one place to see them all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"
#include "support/tty_probe.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::Output;
using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double end_bound = 15;  // seconds from the way out to the end: catches hangs only
const std::string flood_seen(64, 'x');
constexpr auto flood_before_end = 300ms;  // the flood well under way: ring, screen and line all busy

// How the program is made to end.
enum class Way {
  keys,                             // typed on the console
  set_up_error,                     // COM1 is held by another process: the port cannot be set up
  fatal_time_out,                   // the line takes no byte (its output stopped), then a key is typed
  signal,                           // sent with kill()
  console_hang_up,                  // the console's master closed
  console_hang_up_without_control,  // the same, the console not the controlling terminal (setsid)
  stdout_closed,                    // standard output a pipe whose reader goes away
  stdout_blocked,                   // nobody reads the console: the screen fills, then SIGTERM
  alt_x_after_lost_line,
  during_connect,  // a signal sent, or keys typed, while COM3 waits for a server that never answers
};

// An exit status, or the signal that ends the process itself.
struct End {
  int status = 0;
  int by_signal = 0;
};

struct Row {
  std::string name;
  Way way;
  int signal = 0;    // for Way::signal
  std::string keys;  // for Way::keys
  End end;
  std::string message;  // on standard error
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::string lock_name(const std::string& device) {
  std::string name = device.substr(std::strlen("/dev/"));
  std::replace(name.begin(), name.end(), '/', '_');
  return "LCK.." + name;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A TCP server on 127.0.0.1 that takes no more connections and never answers: its
// backlog is 0 and the test's own connections fill its queue, so a new one's SYN is dropped.
struct SilentServer {
  Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::vector<Fd> queued;
  std::string value;

  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener.get(), 0) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      queued.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)connect(queued.back().get(), reinterpret_cast<sockaddr*>(&a), len);
    }
    std::this_thread::sleep_for(100ms);  // the first is in the queue
    value = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
};

// The line's far end, in a thread of its own: it takes whatever kolven sends and, when
// flooding, writes as fast as the line takes it.
class FarEnd {
 public:
  FarEnd(int fd, bool flood) : fd_(fd), flood_(flood) {
    set_nonblocking(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~FarEnd() { stop(); }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::string chunk(4096, 'x');
    for (std::size_t i = 127; i < chunk.size(); i += 128) chunk[i] = '\n';
    char in[4096];
    while (!stopping_) {
      pollfd p{fd_, static_cast<short>(POLLIN | (flood_ ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if ((p.revents & POLLIN) != 0 && read(fd_, in, sizeof in) < 0) std::this_thread::sleep_for(1ms);
      if ((p.revents & POLLOUT) != 0 && write(fd_, chunk.data(), chunk.size()) < 0) std::this_thread::sleep_for(1ms);
      // No slave open (before kolven opens it, or after it let it go): poll says so at once.
      if ((p.revents & (POLLHUP | POLLERR)) != 0) std::this_thread::sleep_for(1ms);
    }
  }

  int fd_;
  bool flood_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One run: the lines, kolven, and the far end.
struct Rig {
  Rig(const Row& row, bool flood) : line(Pty::open_new()) {
    lock = dir / lock_name(line.slave);
    link = dir / "com2";
    if (row.way == Way::set_up_error) {
      // A live process holds the device: this one.
      std::ofstream(lock) << std::string(10 - std::to_string(getpid()).size(), ' ') << getpid() << '\n';
      foreign_lock = contents(lock);
    }
    if (row.way == Way::fatal_time_out) {
      // Opened before kolven makes the device its own: the test stops its output later.
      slave.reset(open(line.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }
    far = std::make_unique<FarEnd>(line.master.get(), flood);
    // No core file from a way out that dumps one (SIGABRT), nor from a fault left unhandled.
    Launch launch{"/bin/sh",
                  {"-c", R"(ulimit -c 0 && exec "$0")", KOLVEN_BINARY},
                  {"KOLVEN_COM1=" + line.slave, "KOLVEN_COM2=pty:" + link, "KOLVEN_LOCK_DIR=" + dir.path()}};
    if (row.way == Way::during_connect) {
      silent = std::make_unique<SilentServer>();
      launch.env.push_back("KOLVEN_COM3=" + silent->value);
    }
    if (row.way == Way::stdout_closed) launch.output = Output::pipe;
    launch.controlling_terminal = row.way != Way::console_hang_up_without_control;
    session = std::make_unique<Session>(launch);
  }
  ~Rig() {
    session.reset();  // killed if still running, before its far end goes
    far.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void lose_line() {
    far->stop();
    line.master.reset();
  }

  TempDir dir;
  Pty line;
  Fd slave;
  std::string lock;
  std::string link;
  std::string foreign_lock;
  std::unique_ptr<FarEnd> far;
  std::unique_ptr<SilentServer> silent;
  std::unique_ptr<Session> session;
};

// Polls `done` for up to `seconds`, reading the screen meanwhile so that it never fills.
template <class Done>
bool reading_until(Session& s, Done done, double seconds = 10) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    s.settle(10);
    s.forget_output();
  }
  return true;
}

// Until the console's master holds bytes that nobody reads and kolven writes no more:
// what the screen holds stops growing. Keys are typed meanwhile when `typing`, for their
// echo to fill it.
bool console_fills(Session& s, bool typing) {
  const int console = s.console_fd();
  set_nonblocking(console);
  const std::string keys(256, 'k');
  int last = -1;
  auto changed = Clock::now();
  const auto end = changed + 30s;
  while (Clock::now() < end) {
    if (typing && write(console, keys.data(), keys.size()) < 0) std::this_thread::sleep_for(1ms);
    int n = 0;
    if (ioctl(console, FIONREAD, &n) != 0) return false;
    const auto now = Clock::now();
    if (n != last) {
      last = n;
      changed = now;
    }
    if (n > 0 && now - changed > 500ms) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The speed is set just after the report is printed.
bool line_set_up(int master) {
  for (int i = 0; i < 1000; ++i) {
    if (kolven::testing::read_framing(master).speed == 14400) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// kolven has set its lines up (and, when flooding, the flood is well under way), except
// on the way out that keeps it from setting them up.
void wait_until_running(const Row& row, bool flood, Rig& rig) {
  Session& s = *rig.session;
  if (row.way == Way::during_connect) {
    ASSERT_FALSE(rig.silent->value.empty()) << "no silent server";
    ASSERT_TRUE(s.errors_show("kolven: COM2 is /dev/pts/")) << s.errors();
    ASSERT_TRUE(exists(rig.lock) && exists(rig.link)) << "COM1 and COM2 are open before COM3";
    std::this_thread::sleep_for(200ms);  // COM3's connect under way
    return;
  }
  if (row.way == Way::set_up_error) return;
  ASSERT_TRUE(s.wait_for(kolven::testing::report)) << s.output() << s.errors();
  ASSERT_TRUE(exists(rig.lock)) << "no lock file while kolven runs";
  ASSERT_TRUE(exists(rig.link)) << "no link while kolven runs";
  if (flood && row.way != Way::stdout_blocked) {
    ASSERT_TRUE(s.wait_for(flood_seen)) << "the flood does not reach the screen";
    const auto flooding = Clock::now() + flood_before_end;
    reading_until(s, [&] { return Clock::now() > flooding; });
  }
}

void take_the_way_out(const Row& row, bool flood, Rig& rig) {
  Session& s = *rig.session;
  switch (row.way) {
    case Way::keys: s.type(row.keys); break;
    case Way::set_up_error: break;
    case Way::fatal_time_out:
      ASSERT_TRUE(line_set_up(rig.line.master.get()));
      ASSERT_EQ(tcflow(rig.slave.get(), TCOOFF), 0);
      // The first byte waits in the UART's transmit FIFO; the second finds it still full.
      s.type("ab");
      break;
    case Way::signal: kill(s.pid(), row.signal); break;
    case Way::console_hang_up:
    case Way::console_hang_up_without_control: s.hang_up(); break;
    case Way::stdout_closed:
      s.close_output();
      s.type("a");  // its echo is written even when the line is idle
      break;
    case Way::stdout_blocked:
      ASSERT_TRUE(console_fills(s, !flood)) << "the screen never filled";
      kill(s.pid(), SIGTERM);
      break;
    case Way::during_connect:
      if (row.signal != 0) kill(s.pid(), row.signal);
      s.type(row.keys);
      break;
    case Way::alt_x_after_lost_line:
      rig.lose_line();
      ASSERT_TRUE(reading_until(s, [&] { return s.errors().find("kolven: COM1: line lost: ") != std::string::npos; }))
          << s.errors();
      s.type(kolven::testing::alt_x);
      break;
  }
}

// The end comes in time, with the row's status and what it says.
void check_the_end(const Row& row, Session& s) {
  const auto started = Clock::now();
  const int status = s.wait_exit(end_bound, row.way != Way::stdout_blocked);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_NE(s.wait_status(), -1) << "still running " << end_bound << " s after the way out";
  if (row.end.by_signal != 0) {
    EXPECT_TRUE(WIFSIGNALED(s.wait_status()) && WTERMSIG(s.wait_status()) == row.end.by_signal)
        << "wait status " << s.wait_status();
  } else {
    EXPECT_EQ(status, row.end.status) << s.errors();
  }
  EXPECT_LT(took, end_bound);
  if (!row.message.empty()) {
    EXPECT_NE(s.errors().find(row.message), std::string::npos) << s.errors();
  }
  if (row.way == Way::fatal_time_out) {
    EXPECT_NE(s.output().find("ERREUR FATALE : Time Out en emission\r\n"), std::string::npos);
  }
  if (row.way == Way::during_connect) {
    EXPECT_EQ(s.errors().find("no answer within"), std::string::npos) << "the connect ended by itself, not at once";
  }
}

// The console's settings as before, no lock file and no link left.
void check_nothing_left(const Row& row, Rig& rig) {
  Session& s = *rig.session;
  // A console that hung up has no settings left to read back.
  if (row.way != Way::console_hang_up && row.way != Way::console_hang_up_without_control) {
    EXPECT_TRUE(kolven::testing::same_settings(s.settings(), s.settings_before())) << "the console's settings";
  }
  if (row.way == Way::set_up_error) {
    EXPECT_EQ(contents(rig.lock), rig.foreign_lock) << "the other process's lock file is left alone";
  } else {
    EXPECT_FALSE(exists(rig.lock)) << rig.lock << " is left behind";
  }
  EXPECT_NE(s.errors().find("kolven: COM2 is /dev/pts/"), std::string::npos) << "the link was never made";
  EXPECT_FALSE(exists(rig.link)) << rig.link << " is left behind";
}

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(FaultMatrix, EndsAsDocumentedAndLeavesNothingBehind) {
  const auto& [row, flood] = GetParam();
  Rig rig(row, flood);
  ASSERT_NO_FATAL_FAILURE(wait_until_running(row, flood, rig));
  ASSERT_NO_FATAL_FAILURE(take_the_way_out(row, flood, rig));
  ASSERT_NO_FATAL_FAILURE(check_the_end(row, *rig.session));
  check_nothing_left(row, rig);
}

// "SIGRTMIN+3" and the like, SIGRTMAX too: SIGRTMIN is known only at run time.
std::string real_time_name(int number) {
  return number == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
}

Row signal_row(const std::string& name, int number, const std::string& what) {
  const int status = number == SIGINT || number == SIGQUIT ? 255 : 128 + number;
  return {"Sent" + name, Way::signal, number, "", {status}, "kolven: " + what + " (" + name + ")\n"};
}

std::vector<Row> rows() {
  std::vector<Row> r = {
      {"AltX", Way::keys, 0, kolven::testing::alt_x, {0}, ""},
      {"TypedCtrlC", Way::keys, 0, "\x03", {255}, "kolven: interrupted (SIGINT)\n"},
      {"TypedCtrlBackslash", Way::keys, 0, "\x1c", {255}, "kolven: interrupted (SIGQUIT)\n"},
      {"SetUpError", Way::set_up_error, 0, "", {1}, "(process " + std::to_string(getpid()) + ", lock file "},
      {"FatalTimeOut", Way::fatal_time_out, 0, "", {1}, ""},
      {"ConsoleHangUp", Way::console_hang_up, 0, "", {128 + SIGHUP}, "kolven: hung up (SIGHUP)\n"},
      // No controlling terminal brings SIGHUP: the end of the console's input is the hang-up.
      {"ConsoleHangUpWithoutControllingTerminal",
       Way::console_hang_up_without_control,
       0,
       "",
       {128 + SIGHUP},
       "kolven: hung up (SIGHUP)\n"},
      {"StdoutClosed", Way::stdout_closed, 0, "", {128 + SIGPIPE}, "kolven: output closed (SIGPIPE)\n"},
      {"StdoutBlocked", Way::stdout_blocked, 0, "", {128 + SIGTERM}, "kolven: terminated (SIGTERM)\n"},
      {"AltXAfterLineLost", Way::alt_x_after_lost_line, 0, "", {0}, ""},
      {"SentSIGTERMDuringConnect", Way::during_connect, SIGTERM, "", {128 + SIGTERM}, "kolven: terminated (SIGTERM)\n"},
      {"TypedCtrlCDuringConnect", Way::during_connect, 0, "\x03", {255}, "kolven: interrupted (SIGINT)\n"},
      // abort() keeps its meaning: the process ends by the signal, its exit work done.
      {"SentSIGABRT", Way::signal, SIGABRT, "", {0, SIGABRT}, ""},
  };
  struct Ending {
    int number;
    const char* name;
    const char* what;
  };
  const Ending ending[] = {
      {SIGINT, "SIGINT", "interrupted"},
      {SIGQUIT, "SIGQUIT", "interrupted"},
      {SIGTERM, "SIGTERM", "terminated"},
      {SIGHUP, "SIGHUP", "hung up"},
      {SIGPIPE, "SIGPIPE", "output closed"},
      {SIGUSR1, "SIGUSR1", "user signal 1"},
      {SIGUSR2, "SIGUSR2", "user signal 2"},
      {SIGALRM, "SIGALRM", "alarm clock"},
      {SIGVTALRM, "SIGVTALRM", "virtual timer expired"},
      {SIGPROF, "SIGPROF", "profiling timer expired"},
      {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
      {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
      {SIGIO, "SIGIO", "I/O possible"},
      {SIGPWR, "SIGPWR", "power failure"},
      {SIGSYS, "SIGSYS", "bad system call"},
      {SIGTRAP, "SIGTRAP", "trace/breakpoint trap"},
      {SIGSTKFLT, "SIGSTKFLT", "stack fault"},
  };
  for (const Ending& e : ending) r.push_back(signal_row(e.name, e.number, e.what));
  for (const int number : {SIGRTMIN, SIGRTMIN + 3, SIGRTMAX}) {
    Row row = signal_row(real_time_name(number), number, "real-time signal");
    row.name = number == SIGRTMAX ? "SentSIGRTMAX" : row.name;
    std::replace(row.name.begin(), row.name.end(), '+', '_');
    r.push_back(row);
  }
  // A processor exception cannot be provoked in the program from outside; sent, it takes
  // the same handler.
  const std::pair<int, const char*> faults[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}};
  for (const auto& [number, name] : faults) {
    r.push_back({std::string("Sent") + name,
                 Way::signal,
                 number,
                 "",
                 {255},
                 std::string("kolven: processor exception (") + name + ")\n"});
  }
  return r;
}

INSTANTIATE_TEST_SUITE_P(Kolven, FaultMatrix, ::testing::Combine(::testing::ValuesIn(rows()), ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param).name + (std::get<1>(p.param) ? "_Flooded" : "_Idle");
                         });

}  // namespace
