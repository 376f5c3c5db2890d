// The real kolven program at start-up: every named line is opened and checked before
// the banner, so the platform's messages come first; what a host line's far end sends
// before the program has set its port up waits on the host side, none of it lost; and
// on a terminal, one line says what COM1 is plugged into and how to quit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::no_port;
using kolven::testing::report;
using kolven::testing::Fd;
using kolven::testing::Launch;
using kolven::testing::Session;
using kolven::testing::TempDir;
using kolven::testing::unset_every_port;
using kolven::testing::Pty;

const std::string known =
    " (expected a device path, none, loopback, pty, pty:LINK, tcp:HOST:PORT, rfc2217:HOST:PORT, unix:PATH or "
    "replay:FILE)";

// kolven with standard error on its console, as a user running it in a terminal sees it.
Launch on_one_terminal(const TempDir& locks, std::vector<std::string> env) {
  env.push_back("KOLVEN_LOCK_DIR=" + locks.path());
  Launch launch{KOLVEN_BINARY, {}, std::move(env)};
  launch.errors_on_terminal = true;
  return launch;
}

TEST(StartUp, ABadSecondPortIsReportedBeforeTheBanner) {
  unset_every_port();
  TempDir locks;
  Session session(on_one_terminal(locks, {"KOLVEN_COM1=loopback", "KOLVEN_COM2=foo:bar"}));
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  EXPECT_EQ(session.output(),
            "kolven: COM1 on a loopback plug; Alt+X quits\r\n"
            "kolven: COM2: foo:bar: unknown line type \"foo\"" +
                known + "\r\n" + report)
      << "COM2 is looked at although the program never uses it; unset COM3 and COM4 say nothing";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

TEST(StartUp, UnsetFirstPortSaysHowToPlugItInBeforeTheBannerAndUnsetOthersSayNothing) {
  unset_every_port();
  TempDir locks;
  Session session(on_one_terminal(locks, {}));
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(
      session.output(),
      "kolven: COM1: nothing plugged in (no LINE given and KOLVEN_COM1 not set; see kolven --help)\r\n" + no_port);
}

TEST(StartUp, AQuotedValueHasItsControlCharactersEscapedAndIsCutWhenVeryLong) {
  unset_every_port();
  TempDir locks;
  const std::string start = "f\x1bo:[2J\n";  // shown as 12 characters
  const std::string value = start + std::string(300, 'a');
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=loopback", "KOLVEN_COM3=" + value, "KOLVEN_LOCK_DIR=" + locks.path()});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "kolven: COM3: f\\x1bo:[2J\\n" + std::string(200 - 12, 'a') +
                                  "...: unknown line type \"f\\x1bo\"" + known + "\n");
}

// A serial server of the test's own, on a Unix socket or on 127.0.0.1, that sends its
// greeting the instant it accepts kolven's connection.
class GreetingServer {
 public:
  static constexpr std::string_view greeting = "Welcome to the far end.\n";
  static constexpr std::string_view shown = "Welcome to the far end.\r\n";

  static std::unique_ptr<GreetingServer> on_unix_socket(const std::string& path) {
    auto server = std::make_unique<GreetingServer>(Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    server->value_ = "unix:" + path;
    return server->listen_and_greet() ? std::move(server) : nullptr;
  }

  static std::unique_ptr<GreetingServer> on_tcp() {
    auto server = std::make_unique<GreetingServer>(Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return nullptr;
    }
    server->value_ = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    return server->listen_and_greet() ? std::move(server) : nullptr;
  }

  explicit GreetingServer(Fd listener) : listener_(std::move(listener)) {}
  ~GreetingServer() {
    if (greeter_.joinable()) greeter_.join();
  }
  GreetingServer(const GreetingServer&) = delete;
  GreetingServer& operator=(const GreetingServer&) = delete;

  // What KOLVEN_COM1 is set to.
  const std::string& value() const { return value_; }

 private:
  bool listen_and_greet() {
    if (listen(listener_.get(), 1) != 0) return false;
    // Waiting in its own thread, it answers the moment kolven connects, whatever the test
    // is doing then.
    greeter_ = std::thread([this] {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 30'000) != 1) return;
      connection_ = Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection_.get() >= 0) kolven::testing::write_all(connection_.get(), greeting);
    });
    return true;
  }

  Fd listener_;
  Fd connection_;  // held open until the end, so kolven never loses its line
  std::string value_;
  std::thread greeter_;
};

TEST(StartUp, AGreetingSentTheMomentTheLineIsConnectedIsShownWhole) {
  unset_every_port();
  constexpr int runs = 30;
  constexpr int at_once = 10;
  TempDir dir;
  for (int first = 0; first < runs; first += at_once) {
    std::vector<std::unique_ptr<GreetingServer>> servers;
    std::vector<std::unique_ptr<Session>> sessions;
    for (int run = first; run < first + at_once; ++run) {
      // Unix sockets and TCP by turns.
      servers.push_back(run % 2 == 0 ? GreetingServer::on_unix_socket(dir / ("serial" + std::to_string(run)))
                                     : GreetingServer::on_tcp());
      ASSERT_NE(servers.back(), nullptr) << "run " << run << ": cannot listen";
      sessions.push_back(std::make_unique<Session>(
          KOLVEN_BINARY,
          std::vector<std::string>{"KOLVEN_COM1=" + servers.back()->value(), "KOLVEN_LOCK_DIR=" + dir.path()}));
    }
    for (int i = 0; i < at_once; ++i) {
      Session& session = *sessions[i];
      // Its end comes whether or not its start was lost.
      EXPECT_TRUE(session.wait_for("far end.\r\n")) << servers[i]->value() << ": " << session.output();
      session.type(alt_x);
      EXPECT_EQ(session.wait_exit(), 0) << servers[i]->value();
      EXPECT_EQ(session.output_after(report), GreetingServer::shown) << servers[i]->value() << ": the greeting, whole";
    }
  }
}

// The hint: one line before the banner when standard error is a terminal, none when it
// is not.
struct HintCase {
  const char* name;
  std::string line;  // "SLAVE": the test's own pty; "PTY_LINK": pty:DIR/com1
  bool on_terminal;
  std::string expected;  // before the report; a regular expression ("SLAVE", "DIR" as above)
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class StartHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(StartHint, SaysWhatComOneIsPluggedIntoAndHowToQuitOnlyOnATerminal) {
  unset_every_port();
  const HintCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  std::string value = c.line;
  if (value == "SLAVE") value = line.slave;
  if (value == "PTY_LINK") value = "pty:" + (dir / "com1");
  Launch launch{KOLVEN_BINARY, {value}, {"KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = c.on_terminal;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  const std::string said = c.on_terminal ? session.output().substr(0, session.output().size() - report.size())
                                         : session.errors();
  std::string expected = c.expected;
  if (const auto at = expected.find("SLAVE"); at != std::string::npos) expected.replace(at, 5, line.slave);
  if (const auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir.path());
  EXPECT_TRUE(std::regex_match(said, std::regex(expected))) << "said: " << said << "\nexpected: " << expected;
  if (!c.on_terminal) {
    EXPECT_EQ(session.output(), report) << "only the program's own output on the screen";
  }
}

const HintCase hint_cases[] = {
    {"Loopback", "loopback", true, "kolven: COM1 on a loopback plug; Alt\\+X quits\r\n"},
    {"Device", "SLAVE", true, "kolven: COM1 on SLAVE; Alt\\+X quits\r\n"},
    {"NewPtyInOneLine", "PTY_LINK", true, "kolven: COM1 is /dev/pts/[0-9]+ \\(link DIR/com1\\); Alt\\+X quits\r\n"},
    {"NewPtyWithoutLink", "pty", true, "kolven: COM1 is /dev/pts/[0-9]+; Alt\\+X quits\r\n"},
    {"LoopbackNotOnATerminal", "loopback", false, ""},
    {"DeviceNotOnATerminal", "SLAVE", false, ""},
    {"NewPtyNotOnATerminal", "PTY_LINK", false, "kolven: COM1 is /dev/pts/[0-9]+ \\(link DIR/com1\\)\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, StartHint, ::testing::ValuesIn(hint_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
