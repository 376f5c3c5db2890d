// The real kolven program under a pseudo-terminal console, COM1 on a pseudo-terminal
// that the test holds; and the shell's prompt after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "support/screen.h"
#include "support/session.h"
#include "support/tty_probe.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::banner;
using kolven::testing::f1;
using kolven::testing::header;
using kolven::testing::refused;
using kolven::testing::report;
using kolven::testing::Fd;
using kolven::testing::Pty;
using kolven::testing::read_until;
using kolven::testing::Session;
using kolven::testing::TempDir;
using kolven::testing::unset_every_port;
using kolven::testing::contents;
using kolven::testing::Launch;

// kolven with COM1 on the slave of a pty whose master the test reads and writes.
class KolvenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    line = Pty::open_new();
    ASSERT_FALSE(line.slave.empty());
    start({"KOLVEN_COM1=" + line.slave});
  }
  void start(std::vector<std::string> env) {
    env.push_back("KOLVEN_LOCK_DIR=" + locks.path());
    session = std::make_unique<Session>(KOLVEN_BINARY, env);
  }
  // Waits for the settings report, so that the program is in its loop.
  void wait_ready() { ASSERT_TRUE(session->wait_for(report)) << "screen: " << session->output(); }
  std::string screen_after_report() const { return session->output_after(report); }
  // What reached the far end of the line, read until `needle` came or time ran out.
  std::string line_until(const std::string& needle, double seconds = 10) {
    read_until(line.master.get(), from_line, needle, seconds);
    return from_line;
  }
  void line_send(std::string_view bytes) { kolven::testing::write_all(line.master.get(), bytes); }

  TempDir locks;
  Pty line;
  std::unique_ptr<Session> session;
  std::string from_line;
};

TEST_F(KolvenTest, StartsWithBannerAndReportAndProgramsTheLine) {
  wait_ready();
  EXPECT_EQ(session->output(), report);
  // The speed and framing are set just after the report's last line is printed; the
  // master gives the settings of the slave that kolven holds.
  auto s = kolven::testing::read_framing(line.master.get());
  for (int i = 0; i < 500 && s.ok && s.speed != 14400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s = kolven::testing::read_framing(line.master.get());
  }
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.speed, 14400U);
  EXPECT_EQ(s.data_bits, 8U);
  EXPECT_FALSE(s.parenb);
  EXPECT_FALSE(s.cstopb);
  EXPECT_TRUE(s.raw);
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
}

TEST_F(KolvenTest, TypedKeysAreEchoedAndSentUnchanged) {
  wait_ready();
  session->type("a\r");
  session->type("\x7f");  // backspace: 0x08 on a PC keyboard
  session->type("-");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  session->type("\x1b");  // a lone ESC
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  session->type("z");
  const std::string sent = "a\r\x08-\x1bz";
  EXPECT_EQ(line_until(sent), sent);
  ASSERT_TRUE(session->wait_for(report + sent));
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
  EXPECT_EQ(screen_after_report(), sent);
}

TEST_F(KolvenTest, BytesFromTheLineAreShownUnchangedButLineFeeds) {
  wait_ready();
  line_send(std::string("x\ny\0\xff\r.", 7));
  const std::string shown("x\r\ny\0\xff\r.", 8);
  EXPECT_TRUE(session->wait_for(report + shown)) << session->output();
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
  EXPECT_EQ(screen_after_report(), shown);
}

TEST_F(KolvenTest, RefusedKeysPrintAnErrorSendNothingAndTheLoopGoesOn) {
  wait_ready();
  session->type("a");
  ASSERT_TRUE(session->wait_for(report + "a"));
  session->type(f1);
  ASSERT_TRUE(session->wait_for(refused));
  session->type("\x1b[A");    // cursor up
  session->type("\x1b[15~");  // F5
  ASSERT_TRUE(session->wait_for("a" + refused + refused + refused));
  session->type("b");
  EXPECT_EQ(line_until("ab"), "ab") << "nothing of the refused keys went out";
  ASSERT_TRUE(session->wait_for(refused + "b"));
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
}

// Ctrl+@ types byte 0, which must not make the next key a scan code: NUL then '-' is
// not Alt+X, and NUL then 'k' still shows and sends the 'k'.
TEST_F(KolvenTest, CtrlAtIsRefusedAndTheNextKeyIsItsOwn) {
  wait_ready();
  session->type(std::string(1, '\0'));
  ASSERT_TRUE(session->wait_for(report + refused)) << session->output();
  session->type("-");
  ASSERT_TRUE(session->wait_for(refused + "-")) << "the minus is an ordinary key";
  session->type(std::string(1, '\0') + "k");
  ASSERT_TRUE(session->wait_for(refused + "-" + refused + "k")) << session->output();
  EXPECT_EQ(line_until("-k"), "-k") << "both keys went out, the NULs did not";
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
}

TEST_F(KolvenTest, ByteWaitingDuringARefusedKeyIsShownAfterwards) {
  wait_ready();
  kill(session->pid(), SIGSTOP);  // both wait for the same pass
  line_send("Z");
  session->type(f1);
  kill(session->pid(), SIGCONT);
  ASSERT_TRUE(session->wait_for(refused));
  EXPECT_TRUE(session->wait_for("Z")) << session->output();
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
}

TEST_F(KolvenTest, AltXAsTheFirstKeyEndsWithStatusZero) {
  wait_ready();
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0);
  EXPECT_EQ(session->output(), report);
}

TEST_F(KolvenTest, AltXWhileManyBytesWaitShowsAtMostOne) {
  wait_ready();
  kill(session->pid(), SIGSTOP);
  line_send(std::string(200, 'B'));
  session->type(alt_x);
  kill(session->pid(), SIGCONT);
  EXPECT_EQ(session->wait_exit(), 0);
  const std::string after = screen_after_report();
  EXPECT_LE(std::count(after.begin(), after.end(), 'B'), 1) << after;
}

// A lost line takes keys as a UART with its cable pulled does, into nothing: the
// program reads the next key (here Alt+X) rather than ending in the transmit time-out.
TEST_F(KolvenTest, KeyTypedOnALostLineGoesNowhereAndTheProgramGoesOn) {
  wait_ready();
  line.master.reset();  // the far end goes away, as an adapter pulled out
  ASSERT_TRUE(session->errors_show("kolven: COM1: line lost: ")) << session->errors();
  session->type("ab");
  ASSERT_TRUE(session->wait_for(report + "ab")) << session->output();
  session->type(alt_x);
  EXPECT_EQ(session->wait_exit(), 0) << session->output();
  EXPECT_EQ(screen_after_report(), "ab") << "the echo, and no error";
}

TEST_F(KolvenTest, CtrlCEndsWithStatus255AndPutsEverythingBack) {
  std::string device = line.slave.substr(std::strlen("/dev/"));  // /dev/pts/N -> LCK..pts_N
  std::replace(device.begin(), device.end(), '/', '_');
  const std::string lock = locks / ("LCK.." + device);
  wait_ready();
  EXPECT_EQ(access(lock.c_str(), F_OK), 0) << lock << " is held while the line is open";
  session->type("\x03");
  EXPECT_EQ(session->wait_exit(), 255);
  EXPECT_NE(session->errors().find("SIGINT"), std::string::npos) << session->errors();
  EXPECT_TRUE(kolven::testing::same_settings(session->settings(), session->settings_before()))
      << "the console's settings are as before the start";
  EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock << " is still there";
}

// A paste: every key's echo is on the screen before the key leaves on the line. The
// screen is a pipe, which the reader sees at once, and the line a pty, whose bytes reach
// the far end a little after they are written: an echo written first is there by the
// time its key is read.
TEST(KolvenPaste, EachKeyIsOnTheScreenBeforeItLeavesOnThePtyLine) {
  const TempDir locks;
  const Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  kolven::testing::Launch launch{KOLVEN_BINARY, {}, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + locks.path()}};
  launch.output = kolven::testing::Output::pipe;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report)) << "screen: " << session.output();
  std::string paste;
  for (int i = 0; i < 200; ++i) paste += static_cast<char>('a' + i % 26);
  session.type(paste);
  std::string sent;
  std::size_t ahead = 0;  // the most keys seen on the line before their echo
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent.size() < paste.size() && std::chrono::steady_clock::now() < end) {
    kolven::testing::read_some(line.master.get(), sent, 20);
    session.take_ready();
    const std::size_t echoed = session.output_after(report).size();
    if (sent.size() > echoed) ahead = std::max(ahead, sent.size() - echoed);
  }
  EXPECT_EQ(sent, paste);
  EXPECT_EQ(ahead, 0U) << "keys left on the line before their echo was on the screen";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.output_after(report), paste);
}

TEST(KolvenWithoutLine, ReportsTheSetUpErrorWithStatusOne) {
  TempDir locks;
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=", "KOLVEN_LOCK_DIR=" + locks.path()});
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.output(), banner + header + "\r\nERREUR INIT_CONTROLEUR: Impossible d'initialiser le port\r\n");
}

TEST(KolvenOnOneTerminal, MessagesOfThePlatformComeInScreenOrder) {
  TempDir dir;
  kolven::testing::Launch launch{KOLVEN_BINARY, {}, {"KOLVEN_COM1=pty", "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = true;
  Session session(launch);
  ASSERT_TRUE(session.wait_for("Valeur du time_out 2\r\n\r\n")) << session.output();
  const std::string& out = session.output();
  ASSERT_TRUE(out.starts_with("kolven: COM1 is /dev/pts/"))
      << "the pty is opened and said so before the banner: " << out;
  const auto end_of_line = out.find("\r\n");
  ASSERT_NE(end_of_line, std::string::npos) << out;
  EXPECT_EQ(out.substr(end_of_line + 2), report) << "then the program's own lines, whole";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

// An independent program holds the far end: socat bridges kolven's pseudo-terminal to
// a TCP port on 127.0.0.1 that the test talks to.
TEST(KolvenWithSocat, TextCrossesBothWays) {
  if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  TempDir dir;
  const std::string link = dir / "com1";
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=pty:" + link, "KOLVEN_LOCK_DIR=" + dir.path()});
  ASSERT_TRUE(session.wait_for(report));

  // socat listens on a port it picks; it prints it with -d -d.
  const std::string log = dir / "socat.log";
  const pid_t socat = fork();
  if (socat == 0) {
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    execlp("socat", "socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr",
           ("FILE:" + link + ",raw,echo=0").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("listening on AF=2 127.0.0.1:");
    if (at != std::string::npos) {
      const auto start = at + std::strlen("listening on AF=2 127.0.0.1:");
      port = text.substr(start, text.find_first_not_of("0123456789", start) - start);
    }
  }
  ASSERT_FALSE(port.empty()) << "socat did not say where it listens";
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  kolven::testing::write_all(sock.get(), "hello from socat\n");
  EXPECT_TRUE(session.wait_for("hello from socat\r\n")) << session.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  session.type("typed in kolven");
  std::string far;
  EXPECT_TRUE(read_until(sock.get(), far, "typed in kolven")) << far;

  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  kill(socat, SIGTERM);
  int status = 0;
  waitpid(socat, &status, 0);
}

// At the end the shell's prompt starts on a line of its own: a line end on standard
// error when the screen's last byte was no line end; standard output (here its log)
// keeps the bytes the program gave it.
struct PromptCase {
  const char* name;
  const char* from_line;  // sent by the far end before Alt+X
  bool errors_on_terminal;
  std::string screen_end;  // what the terminal shows last
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class ShellPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(ShellPrompt, StartsOnALineOfItsOwn) {
  unset_every_port();
  const PromptCase& c = GetParam();
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string log = dir / "screen.log";
  Launch launch{KOLVEN_BINARY, {"--log", log, line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = c.errors_on_terminal;
  Session session(launch);
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  kolven::testing::write_all(line.master.get(), c.from_line);
  std::string shown = c.from_line;
  if (shown.ends_with('\n')) shown.insert(shown.size() - 1, "\r");
  ASSERT_TRUE(session.wait_for(report + shown)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_TRUE(session.output().ends_with(report + c.screen_end)) << session.output();
  EXPECT_EQ(contents(log), report + shown) << "standard output's own bytes";
}

const PromptCase prompt_cases[] = {
    {"AfterAnOpenLine", "login: ", true, "login: \r\n"},
    {"AfterAnEndedLine", "bye\n", true, "bye\r\n"},
    {"AfterACarriageReturn", "50%\r", true, "50%\r\r\n"},
    {"NotWhenStandardErrorIsElsewhere", "login: ", false, "login: "},
};
INSTANTIATE_TEST_SUITE_P(Kolven, ShellPrompt, ::testing::ValuesIn(prompt_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
