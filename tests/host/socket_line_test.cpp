// tcp:HOST:PORT and unix:PATH against listeners of the test on 127.0.0.1 and in a
// temporary directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "host_fixture.h"
#include "platform/host/lines/fd_line.h"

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
    if (::bind(l.socket.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.socket.get(), 4) != 0) return {};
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
  const std::string lost = "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n";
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
  EXPECT_EQ(err.text(), lost + "kolven: COM1: line back\nkolven: COM1: 2 bytes typed while the line was lost were not sent\n");
  EXPECT_EQ(modem_lines(), connected);
  ASSERT_TRUE(send_all({'o', 'k'}));
  EXPECT_EQ(read_from(peer.get(), 2), (Bytes{'o', 'k'})) << "and not what went nowhere";
  ASSERT_TRUE(write_to(peer.get(), {'y'}));
  EXPECT_EQ(receive(1), Bytes{'y'});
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
                         [](const ::testing::TestParamInfo<Kind>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace host::testing
