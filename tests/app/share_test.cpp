// The real kolven program with its line shared (--share unix:PATH): clients of the same
// user get the device's bytes exactly and reach the device, another user's do not, one
// that never reads holds nothing up, and the socket is made safely and removed at every
// end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"
#include "support/socket.h"

namespace {

using kolven::testing::accept_within;
using kolven::testing::alt_x;
using kolven::testing::contents;
using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::listen_at;
using kolven::testing::Pty;
using kolven::testing::read_until;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;
using kolven::testing::write_all;
using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;

void unset_every_port() {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A client connected to the share at `path`; empty when the connection failed.
Fd join(const std::string& path) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un a = address_of(path);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd{};
  return s;
}

// Whether `path` is there (as anything) within `seconds`, or gone when `there` is false.
bool comes_to_be(const std::string& path, bool there, double seconds = 10) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  struct stat st {};
  while ((::lstat(path.c_str(), &st) == 0) != there) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads `fd` until it ends (end of file or an error), within `seconds`: what came.
std::string read_to_end(int fd, double seconds = 10) {
  std::string got;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && kolven::testing::read_some(fd, got, 20)) {
  }
  return got;
}

std::string every_byte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

// kolven on a pty of the test's, its line shared at dir/share, with `more` arguments.
struct SharedSession {
  explicit SharedSession(std::vector<std::string> more = {}) {
    unset_every_port();
    std::vector<std::string> args = std::move(more);
    args.insert(args.end(), {"--share", "unix:" + socket, line.slave});
    session = std::make_unique<Session>(Launch{KOLVEN_BINARY, args, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  }
  TempDir dir;
  std::string socket = dir / "share";
  Pty line = Pty::open_new();
  std::unique_ptr<Session> session;

  // A client that the program has taken: its first bytes reached the device.
  Fd joined(const std::string& hello) {
    Fd client = join(socket);
    if (client.get() < 0) return client;
    write_all(client.get(), hello);
    std::string got;
    if (!read_until(line.master.get(), got, hello)) return Fd{};
    return client;
  }
};

TEST(KolvenShare, AClientGetsTheLineCaptureExactlyAndReachesTheDeviceUnseen) {
  TempDir logs;
  const std::string capture = logs / "capture.bin";
  SharedSession s({"--log", capture, "--log-format", "line"});
  ASSERT_TRUE(s.session->wait_for(report)) << s.session->output() << s.session->errors();
  struct stat st {};
  ASSERT_EQ(::lstat(s.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U) << "only the user may connect";

  Fd client = s.joined("ATZ\r");
  ASSERT_GE(client.get(), 0) << s.session->errors();
  const std::string from_device = every_byte() + "OK\r\n";
  write_all(s.line.master.get(), from_device);
  std::string got;
  ASSERT_TRUE(read_until(client.get(), got, "OK\r\n")) << got.size();
  EXPECT_EQ(got, from_device) << "the client gets the line's bytes as they came";
  ASSERT_TRUE(s.session->wait_for("OK\r")) << s.session->output();
  s.session->settle(200);
  EXPECT_EQ(s.session->output().find("ATZ"), std::string::npos) << "the client's bytes are not on the screen";
  s.session->type("k");
  std::string typed;
  ASSERT_TRUE(read_until(s.line.master.get(), typed, "k")) << "the keyboard still reaches the device";
  s.session->type(alt_x);
  EXPECT_EQ(s.session->wait_exit(), 0) << s.session->errors();
  EXPECT_EQ(contents(capture), from_device) << "the client and the line capture have the same bytes";
  EXPECT_TRUE(comes_to_be(s.socket, false, 0)) << "the socket is removed at the end";
  EXPECT_EQ(read_to_end(client.get()), "") << "the client is closed at the end";
}

TEST(KolvenShare, AClientsBytesAreInTheHexTraceAsSent) {
  TempDir logs;
  const std::string trace = logs / "trace.txt";
  SharedSession s({"--log", trace, "--log-format", "hex"});
  ASSERT_TRUE(s.session->wait_for(report)) << s.session->output() << s.session->errors();
  Fd client = s.joined("AT\r");
  ASSERT_GE(client.get(), 0) << s.session->errors();
  s.session->type(alt_x);
  EXPECT_EQ(s.session->wait_exit(), 0) << s.session->errors();
  EXPECT_NE(contents(trace).find(" > 41 54 0d "), std::string::npos) << contents(trace);
}

// A device that does not read holds the client back, not the program: what the client
// sends waits, and all of it comes once the device reads, in order.
TEST(KolvenShare, AClientsBytesWaitForADeviceThatDoesNotReadAndAllCome) {
  constexpr std::size_t size = std::size_t{256} * 1024;
  std::string sent;
  for (std::size_t i = 0; i < size; ++i) sent += static_cast<char>('a' + i % 23);
  SharedSession s;
  ASSERT_TRUE(s.session->wait_for(report)) << s.session->output() << s.session->errors();
  Fd client = s.joined("go\r");
  ASSERT_GE(client.get(), 0);
  std::thread sending([&] { write_all(client.get(), sent); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the device's side fills meanwhile
  std::string got;
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (got.size() < size && Clock::now() < end) kolven::testing::read_some(s.line.master.get(), got, 50);
  sending.join();
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << size
                           << " bytes, in order: " << (sent.starts_with(got) ? "yes" : "no");
  s.session->type(alt_x);
  EXPECT_EQ(s.session->wait_exit(), 0) << s.session->errors();
}

// On a loopback plug what a client sends is what the line gives the UART next: it comes
// back to the client, and the screen shows it as received.
TEST(KolvenShare, OnALoopbackPlugAClientsBytesComeBackToItAndToTheScreen) {
  unset_every_port();
  TempDir dir;
  const std::string socket = dir / "share";
  Session session(Launch{KOLVEN_BINARY, {"--share", "unix:" + socket, "loopback"}, {}});
  ASSERT_TRUE(session.wait_for(report)) << session.output() << session.errors();
  Fd client = join(socket);
  ASSERT_GE(client.get(), 0);
  write_all(client.get(), "ping");
  std::string got;
  EXPECT_TRUE(read_until(client.get(), got, "ping")) << got;
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(session.wait_for("ping")) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
}

// Exit statuses of the other user's client, forked as that user.
enum Verdict : int { closed_at_once = 10, refused_connect = 11, got_bytes = 12, stayed_open = 13, no_user = 14 };

// A client of user `uid` that connects, sends "EVIL\r" and reads: what came of it, as
// its exit status. Only async-signal-safe calls after the fork.
int other_users_client(const std::string& path, uid_t uid) {
  const sockaddr_un a = address_of(path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(no_user);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(refused_connect);
    (void)!::send(s, "EVIL\r", 5, MSG_NOSIGNAL);  // closed before it, it may fail
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(stayed_open);
    char byte = 0;
    ::_exit(::read(s, &byte, 1) > 0 ? got_bytes : closed_at_once);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KolvenShare, AnotherUsersClientCannotConnectAndIsClosedAtOnceWhereItCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's client needs root to be made";
  SharedSession s;
  ASSERT_TRUE(s.session->wait_for(report)) << s.session->output() << s.session->errors();
  ASSERT_EQ(::chmod(s.dir.path().c_str(), 0755), 0);
  EXPECT_EQ(other_users_client(s.socket, nobody), refused_connect) << "the socket's mode keeps others out";
  // Were the socket's mode wider (a umask of the system's own, a chmod), the peer check holds.
  ASSERT_EQ(::chmod(s.socket.c_str(), 0666), 0);
  EXPECT_EQ(other_users_client(s.socket, nobody), closed_at_once);
  EXPECT_TRUE(
      s.session->errors_show("kolven: COM1: share: a client of user 65534 was closed: only user 0 and root "
                             "may join\n"))
      << s.session->errors();
  Fd own = s.joined("mine\r");
  ASSERT_GE(own.get(), 0) << "the user's own client still joins";
  write_all(s.line.master.get(), "DATA");
  std::string got;
  EXPECT_TRUE(read_until(own.get(), got, "DATA")) << got;
  s.session->type(alt_x);
  EXPECT_EQ(s.session->wait_exit(), 0) << s.session->errors();
  std::string at_device;
  kolven::testing::read_some(s.line.master.get(), at_device, 100);
  EXPECT_EQ(at_device.find("EVIL"), std::string::npos) << "nothing of the other user reached the device";
}

TEST(KolvenShare, OneClientMoreThanItTakesIsToldWhyAndOneLeavingMakesRoom) {
  SharedSession s;
  ASSERT_TRUE(s.session->wait_for(report)) << s.session->output() << s.session->errors();
  std::vector<Fd> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(s.joined("client " + std::to_string(i) + "\r"));
    ASSERT_GE(clients.back().get(), 0) << "client " << i << ": " << s.session->errors();
  }
  Fd ninth = join(s.socket);
  ASSERT_GE(ninth.get(), 0);
  EXPECT_EQ(read_to_end(ninth.get()),
            "kolven: COM1 is shared with 8 clients already, the most it takes; try again once one has left\n");
  clients.at(3).reset();  // gone without a word
  Fd next = s.joined("next\r");
  EXPECT_GE(next.get(), 0) << "the slot of the client that went is free again";
  write_all(s.line.master.get(), "ALL");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i == 3) continue;
    std::string got;
    EXPECT_TRUE(read_until(clients[i].get(), got, "ALL")) << "client " << i << ": " << got;
  }
  s.session->type(alt_x);
  EXPECT_EQ(s.session->wait_exit(), 0) << s.session->errors();
}

// Peak and present resident memory of process `pid`, in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(field + ":")) return std::stol(l.substr(field.size() + 1));
  }
  return -1;
}

TEST(KolvenShare, AClientThatNeverReadsHoldsUpNeitherTheScreenNorTheOthers) {
  constexpr std::size_t flood = std::size_t{8} << 20;
  const auto flood_byte = [](std::size_t i) { return static_cast<char>('A' + i % 26); };
  SharedSession s;
  ASSERT_TRUE(s.session->wait_for(report)) << s.session->output() << s.session->errors();
  Fd stalled = s.joined("stalled\r");
  Fd reader = s.joined("reader\r");
  ASSERT_GE(stalled.get(), 0);
  ASSERT_GE(reader.get(), 0);
  const long before_kib = status_kib(s.session->pid(), "VmHWM");
  s.session->forget_output();

  // The device keeps at most `ahead` bytes beyond what the reading client has, well below
  // what is held for a client: that client never falls behind, however slowly this host
  // runs its thread, while the other, which never reads, does.
  constexpr std::size_t ahead = std::size_t{32} << 10;
  std::atomic<bool> reader_ok{false};
  std::atomic<std::size_t> reader_seen{0};
  std::thread reading([&] {
    std::string got;
    std::size_t seen = 0;
    const auto end = Clock::now() + std::chrono::minutes(2);
    while (seen < flood && Clock::now() < end) {
      got.clear();
      if (!kolven::testing::read_some(reader.get(), got, 50)) break;
      for (const char c : got) {
        if (c != flood_byte(seen++)) return;
      }
      reader_seen = seen;
    }
    reader_ok = seen == flood;
  });
  std::thread writing([&] {
    std::string chunk;
    const auto end = Clock::now() + std::chrono::minutes(2);
    for (std::size_t at = 0; at < flood; at += chunk.size()) {
      while (at > reader_seen + ahead && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      chunk.clear();
      for (std::size_t i = at; i < std::min(flood, at + 4096); ++i) chunk += flood_byte(i);
      write_all(s.line.master.get(), chunk);
    }
  });
  std::size_t shown = 0;
  bool in_order = true;
  const auto end = Clock::now() + std::chrono::minutes(2);
  while (shown < flood && in_order && Clock::now() < end) {
    s.session->forget_output();
    s.session->settle(20);
    for (const char c : s.session->output()) in_order = in_order && c == flood_byte(shown++);
  }
  writing.join();
  reading.join();
  const long peak_kib = status_kib(s.session->pid(), "VmHWM");
  EXPECT_TRUE(in_order) << "the screen shows the device's bytes in order";
  EXPECT_EQ(shown, flood) << "all of them on the screen";
  EXPECT_TRUE(reader_ok) << "the client that reads gets all of them, in order";
  // The stalled client's share is bounded: its bytes are not kept.
  EXPECT_LT(peak_kib - before_kib, 4 * 1024) << "peak RSS grew from " << before_kib << " KiB to " << peak_kib;
#ifndef KOLVEN_TESTS_SANITIZED
  EXPECT_LT(peak_kib, 16 * 1024) << "peak RSS";
#endif
  EXPECT_TRUE(s.session->errors_show("kolven: COM1: share: the client of process " + std::to_string(::getpid()) +
                                     " fell behind: 64 KiB are held for it, and what comes beyond is dropped for it\n"))
      << s.session->errors();
  s.session->type(alt_x);
  EXPECT_EQ(s.session->wait_exit(30), 0) << s.session->errors();
  const std::string errors = s.session->errors();
  EXPECT_EQ(errors.find("fell behind"), errors.rfind("fell behind")) << "said once: " << errors;
}

TEST(KolvenShare, ClientBytesWhileTheLineIsLostGoNowhereAndAreCountedWithTheKeys) {
  unset_every_port();
  TempDir dir;
  const std::string server_path = dir / "device";
  const std::string socket = dir / "share";
  Fd server = listen_at(server_path);
  ASSERT_GE(server.get(), 0);
  Session session(Launch{KOLVEN_BINARY, {"--share", "unix:" + socket, "unix:" + server_path}, {}});
  Fd far = accept_within(server, 10000);
  ASSERT_GE(far.get(), 0) << session.errors();
  ASSERT_TRUE(session.wait_for(report)) << session.output() << session.errors();
  Fd client = join(socket);
  ASSERT_GE(client.get(), 0);
  write_all(client.get(), "x");
  std::string got;
  ASSERT_TRUE(read_until(far.get(), got, "x")) << session.errors();
  server.reset();  // nobody to come back to for now
  ::unlink(server_path.c_str());
  far.reset();
  ASSERT_TRUE(session.errors_show("COM1: line lost: ")) << session.errors();
  write_all(client.get(), "abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // they are taken meanwhile
  server = listen_at(server_path);
  ASSERT_GE(server.get(), 0);
  far = accept_within(server, 10000);
  ASSERT_GE(far.get(), 0) << session.errors();
  EXPECT_TRUE(session.errors_show("kolven: COM1: 3 bytes typed while the line was lost were not sent\n"))
      << session.errors();
  write_all(client.get(), "y");
  std::string after;
  EXPECT_TRUE(read_until(far.get(), after, "y")) << session.errors();
  EXPECT_EQ(after, "y") << "nothing sent while the line was lost reaches the far end that came back";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
}

// What is at PATH before the start: only a socket that nobody listens on is replaced;
// anything else is the set-up error, before anything is shown.
TEST(KolvenShare, WhatIsAtThePathDecidesBeforeAnythingIsShown) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, std::vector<Fd>& kept);
    std::string error;           // empty: the program starts
    std::string file = "share";  // in the test's directory
  };
  const Case table[] = {
      {"nothing", [](const std::string&, std::vector<Fd>&) {}, ""},
      {"a socket nobody listens on",
       [](const std::string& path, std::vector<Fd>&) {
         Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
         const sockaddr_un a = address_of(path);
         (void)::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
       },
       ""},
      {"a socket a session listens on",
       [](const std::string& path, std::vector<Fd>& kept) { kept.push_back(listen_at(path)); },
       "a session listens there already"},
      {"a file", [](const std::string& path, std::vector<Fd>&) { std::ofstream(path) << "keep me"; },
       "is there and is not a socket: not replaced"},
      {"a directory", [](const std::string& path, std::vector<Fd>&) { ::mkdir(path.c_str(), 0700); },
       "is there and is not a socket: not replaced"},
      {"a directory missing on the way", [](const std::string&, std::vector<Fd>&) {},
       "cannot open: No such file or directory", "missing/share"},
      {"a name too long for a socket", [](const std::string&, std::vector<Fd>&) {},
       "its name is too long for a Unix socket", std::string(100, 'n')},
  };
  for (const Case& c : table) {
    unset_every_port();
    TempDir dir;
    const std::string path = dir / c.file;
    std::vector<Fd> kept;
    c.make(path, kept);
    struct stat was {};
    const bool existed = ::lstat(path.c_str(), &was) == 0;
    Session session(Launch{KOLVEN_BINARY, {"--share", "unix:" + path, "loopback"}, {}});
    if (c.error.empty()) {
      EXPECT_TRUE(session.wait_for(report)) << c.name << ": " << session.errors();
      EXPECT_GE(join(path).get(), 0) << c.name;
      session.type(alt_x);
      EXPECT_EQ(session.wait_exit(), 0) << c.name << ": " << session.errors();
      continue;
    }
    EXPECT_EQ(session.wait_exit(), 1) << c.name;
    EXPECT_EQ(session.errors(), "kolven: share unix:" + path + ": " + c.error + "\n") << c.name;
    EXPECT_EQ(session.output(), "") << c.name << ": nothing shown";
    struct stat now {};
    EXPECT_EQ(::lstat(path.c_str(), &now) == 0, existed) << c.name;
    if (existed) {
      EXPECT_EQ(now.st_ino, was.st_ino) << c.name << ": left as it was";
    }
  }
}

TEST(KolvenShare, ALinkPlantedInAStickyDirectoryByAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to be made";
  unset_every_port();
  TempDir dir;
  const std::string sticky = dir / "sticky";
  const std::string target = dir / "elsewhere";
  ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string link = sticky + "/share";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  Session session(Launch{KOLVEN_BINARY, {"--share", "unix:" + link, "loopback"}, {}});
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.errors(), "kolven: share unix:" + link +
                                  ": cannot open: a symbolic link of user 65534 in a sticky directory that anyone "
                                  "may write, not followed\n");
  EXPECT_FALSE(comes_to_be(target, true, 0)) << "nothing made where the link points";
}

// Nor is a dead socket of another user's there replaced: it may be theirs to make again.
TEST(KolvenShare, ASocketOfAnotherUserInAStickyDirectoryIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to be made";
  unset_every_port();
  TempDir dir;
  const std::string sticky = dir / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string path = sticky + "/share";
  {
    Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un a = address_of(path);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_EQ(::lchown(path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  Session session(Launch{KOLVEN_BINARY, {"--share", "unix:" + path, "loopback"}, {}});
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.errors(), "kolven: share unix:" + path +
                                  ": a socket of user 65534 in a sticky directory that anyone may write: not "
                                  "replaced\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody) << "left as it was";
}

TEST(KolvenShare, TheSocketIsRemovedAtEveryEnd) {
  struct Case {
    const char* name;
    int signal;  // 0: Alt+X
  };
  const Case table[] = {
      {"Alt+X", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"a fault", SIGSEGV}, {"abort", SIGABRT},
  };
  for (const Case& c : table) {
    SharedSession s;
    ASSERT_TRUE(s.session->wait_for(report)) << c.name << ": " << s.session->errors();
    Fd client = s.joined("hi\r");
    ASSERT_GE(client.get(), 0) << c.name;
    if (c.signal == 0) s.session->type(alt_x);
    else ::kill(s.session->pid(), c.signal);
    (void)s.session->wait_exit();
    EXPECT_NE(s.session->wait_status(), -1) << c.name << ": it ended";
    EXPECT_TRUE(comes_to_be(s.socket, false, 0)) << c.name << ": " << s.session->errors();
  }
}

}  // namespace
