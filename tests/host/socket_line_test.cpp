// tcp:HOST:PORT and unix:PATH against listeners of the test on 127.0.0.1 and in a
// temporary directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "host_fixture.h"
#include "platform/host/lines/fd_line.h"
#include "platform/host/lines/socket_line.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;
namespace msr = pc::uart::msr;

constexpr std::uint8_t connected = msr::cts | msr::dsr | msr::dcd;

// A listening socket and the value that names it for KOLVEN_COM1.
struct Listener {
  Descriptor socket;
  std::string value;

  static Listener tcp() {
    Listener l;
    l.socket = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l.socket.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l.socket.get(), 4) != 0 ||
        ::getsockname(l.socket.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return {};
    }
    l.value = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    return l;
  }
  static Listener unix_at(const std::string& path) {
    Listener l;
    l.socket = Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(l.socket.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.socket.get(), 4) != 0)
      return {};
    l.value = "unix:" + path;
    return l;
  }
  // The connection the line made, waiting for it while polling rounds go on.
  Descriptor accept_one() const {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return {};
    return Descriptor(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

struct Kind {
  const char* name;
  bool tcp;
};

inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class SocketLineTest : public HostLineTest, public ::testing::WithParamInterface<Kind> {
 protected:
  Listener listen() const { return GetParam().tcp ? Listener::tcp() : Listener::unix_at(dir / "serial.sock"); }
  std::uint8_t modem_lines() {
    look_at_host();
    return in(at(reg::msr)) & 0xF0;
  }
};

TEST_P(SocketLineTest, BytesCrossBothWays) {
  const Listener listener = listen();
  ASSERT_FALSE(listener.value.empty());
  ASSERT_TRUE(plug(listener.value)) << err.text();
  const Descriptor peer = listener.accept_one();
  ASSERT_TRUE(peer);
  EXPECT_EQ(modem_lines(), connected);

  const Bytes all = all_byte_values();
  ASSERT_TRUE(write_to(peer.get(), all));
  EXPECT_EQ(receive(all.size()), all);
  ASSERT_TRUE(send_all(all));
  EXPECT_EQ(read_from(peer.get(), all.size()), all);
  EXPECT_EQ(err.text(), "");
}

TEST_P(SocketLineTest, RefusedConnectionLeavesNoUart) {
  std::string value;
  {
    const Listener closed = listen();
    value = closed.value;
  }
  if (!GetParam().tcp) ::unlink((dir / "serial.sock").c_str());
  EXPECT_FALSE(plug(value));
  EXPECT_EQ(in(at(reg::lsr)), 0xFF) << "no UART at the address";
  const std::string why = GetParam().tcp ? "Connection refused" : "No such file or directory";
  EXPECT_EQ(err.text(), "kolven: COM1: " + value + ": cannot connect: " + why + "\n");
}

TEST_P(SocketLineTest, PeerClosingLosesTheLineAndANewConnectionBringsItBack) {
  const Listener listener = listen();
  ASSERT_TRUE(plug(listener.value)) << err.text();
  Descriptor peer = listener.accept_one();
  ASSERT_TRUE(peer);
  program(8, 0x03);

  peer.reset();
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line lost") != std::string::npos; })) << err.text();
  const std::string lost =
      "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n";
  EXPECT_EQ(err.text(), lost);
  EXPECT_EQ(modem_lines(), 0);
  ASSERT_TRUE(send_all({'x', 'y'})) << "the transmitter of a lost line shifts bytes out into nothing";

  ASSERT_TRUE(rounds_until([&] {
    pollfd p{listener.socket.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  })) << "the line did not connect again";
  peer = listener.accept_one();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
  EXPECT_EQ(err.text(),
            lost + "kolven: COM1: line back\nkolven: COM1: 2 bytes typed while the line was lost were not sent\n");
  EXPECT_EQ(modem_lines(), connected);
  ASSERT_TRUE(send_all({'o', 'k'}));
  EXPECT_EQ(read_from(peer.get(), 2), (Bytes{'o', 'k'})) << "and not what went nowhere";
  ASSERT_TRUE(write_to(peer.get(), {'y'}));
  EXPECT_EQ(receive(1), Bytes{'y'});
}

// The peer sends, then goes at once (a TCP reset): the key typed after it meets the
// error, and what the peer sent before still reaches the UART, then the line is lost.
TEST_P(SocketLineTest, AWriteErrorKeepsWhatHadArrived) {
  const Listener listener = listen();
  ASSERT_TRUE(plug(listener.value)) << err.text();
  Descriptor peer = listener.accept_one();
  ASSERT_TRUE(peer);
  program(8, 0x03);
  Bytes sent(60000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_to(peer.get(), sent));
  if (GetParam().tcp) {
    const linger abort_at_close{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
  }
  peer.reset();
  std::this_thread::sleep_for(50ms);  // the reset or the end is there before the key
  out(at(reg::thr), 'k');
  EXPECT_EQ(receive(sent.size()), sent);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line lost") != std::string::npos; })) << err.text();
}

// A peer that closes each connection as it comes: three losses in a minute are said,
// then nothing until the line has held for a while.
TEST_P(SocketLineTest, ALineThatKeepsDroppingIsQuietUntilItHolds) {
  const Listener listener = listen();
  ASSERT_TRUE(plug(listener.value)) << err.text();
  program(8, 0x03);
  // The line's next connection, accepted while polling rounds go on.
  const auto next_connection = [&] {
    const bool came = rounds_until([&] {
      pollfd p{listener.socket.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    });
    return came ? listener.accept_one() : Descriptor();
  };
  const auto drop_connections = [&](int connections) {
    for (int i = 0; i < connections; ++i) {
      if (!next_connection()) return false;
    }
    return true;
  };
  ASSERT_TRUE(drop_connections(5));
  ASSERT_TRUE(rounds_until([&] { return err.text().find("quiet") != std::string::npos; })) << err.text();
  const std::string lost_text =
      "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere";
  const std::string lost = lost_text + "\n";
  const std::string back = "kolven: COM1: line back\n";
  const std::string dropping = lost_text + "; the line keeps dropping; quiet until it holds\n";
  EXPECT_EQ(err.text(), lost + back + lost + back + dropping);
  ASSERT_TRUE(drop_connections(2));
  const Descriptor holding = next_connection();
  ASSERT_TRUE(holding);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("held") != std::string::npos; }, FdLine::hold_time + patience));
  EXPECT_EQ(err.text(), lost + back + lost + back + dropping + "kolven: COM1: line back: it has held for 10 s\n");
}

// The connection's socket probes a silent far end and bounds how long sent bytes may
// go unacknowledged: a dead connection is a lost line within about half a minute.
TEST_F(HostLineTest, TcpLineNoticesAFarEndGoneSilently) {
  const Listener listener = Listener::tcp();
  const std::string port = listener.value.substr(listener.value.rfind(':') + 1);
  auto addresses = resolve_tcp("127.0.0.1", static_cast<unsigned>(std::stoul(port)));
  ASSERT_TRUE(addresses.ok());
  auto line = open_socket_line<SocketLine>(0, addresses.take());
  ASSERT_TRUE(line.ok()) << line.failure().reason;
  // The line's own socket: the one descriptor of this process connected to the listener.
  int fd = -1;
  for (int each = 3; each < 1024 && fd < 0; ++each) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(each, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == std::stoul(port)) {
      fd = each;
    }
  }
  ASSERT_GE(fd, 0) << "no socket connected to the listener";
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int lost_after = idle + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GE(idle, 5);
  EXPECT_LE(lost_after, 40) << "seconds of silence before the line is lost";
  EXPECT_GE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
  EXPECT_LE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 40000);
}

// A tcp: server that opens with telnet is a network serial port: said once, with the
// value to use, over reconnections; its bytes still pass as they are.
TEST_F(HostLineTest, TcpServerSpeakingTelnetIsSaidOnce) {
  const Listener listener = Listener::tcp();
  ASSERT_TRUE(plug(listener.value)) << err.text();
  const Bytes greeting{0xFF, 0xFB, 0x03, 'h'};
  for (int connection = 0; connection < 2; ++connection) {
    Descriptor peer = listener.accept_one();
    ASSERT_TRUE(peer);
    program(8, 0x03);
    ASSERT_TRUE(write_to(peer.get(), greeting));
    EXPECT_EQ(receive(greeting.size()), greeting);
    peer.reset();
    ASSERT_TRUE(rounds_until([&] { return err.text().find("line lost") != std::string::npos; })) << err.text();
    ASSERT_TRUE(rounds_until([&] {
      pollfd p{listener.socket.get(), POLLIN, 0};
      return connection == 1 || ::poll(&p, 1, 0) > 0;
    }));
  }
  const std::string said = "kolven: COM1: the server speaks telnet: try rfc2217:127.0.0.1:" +
                           listener.value.substr(listener.value.rfind(':') + 1) + "\n";
  EXPECT_EQ(err.text().find(said), err.text().rfind(said)) << err.text();
  EXPECT_EQ(err.text().find(said), 0U) << err.text();
}

// The name may have an IPv6 address first, where nothing listens: the next one answers.
TEST_F(HostLineTest, TcpHostNameIsResolved) {
  const Listener listener = Listener::tcp();
  const std::string port = listener.value.substr(listener.value.rfind(':') + 1);
  ASSERT_TRUE(plug("tcp:localhost:" + port)) << err.text();
  const Descriptor peer = listener.accept_one();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(send_all({'l'}));
  EXPECT_EQ(read_from(peer.get(), 1), Bytes{'l'});
}

INSTANTIATE_TEST_SUITE_P(Streams, SocketLineTest, ::testing::Values(Kind{"tcp", true}, Kind{"unix", false}),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace host::testing
