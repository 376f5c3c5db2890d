// rfc2217:HOST:PORT through the UART against a server of the test's own on 127.0.0.1:
// what the server says reaches MSR and LSR, what the program sets reaches the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>

#include "host_fixture.h"
#include "platform/host/lines/rfc2217_line.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;
namespace lsr = pc::uart::lsr;
namespace msr = pc::uart::msr;

constexpr std::uint8_t iac = 255, dont = 254, do_ = 253, will = 251, sb = 250, se = 240, cpo = 44;

Bytes sub(std::uint8_t command, std::initializer_list<std::uint8_t> value) {
  Bytes b{iac, sb, cpo, command};
  b.insert(b.end(), value);
  b.insert(b.end(), {iac, se});
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A listener on 127.0.0.1 with COM1 connected to it as rfc2217:, and the connection's
// server end. `receive_buffer`, when given, is the server's (a server that reads little).
Descriptor serve_com1(int receive_buffer = 0) {
  const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {};
  }
  ::setenv("KOLVEN_COM1", ("rfc2217:127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  if (auto port = host::open_port_from_env(0)) {
    pc::board().attach(0, std::move(port.line));
    if (port.watched != nullptr) host::event_loop().add(*port.watched);
  }
  if (pc::board().in(at(reg::lcr)) == 0xFF) return {};
  return Descriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST_F(HostLineTest, Rfc2217ServerStateReachesMsrAndLsrAndTheSettingsReachTheServer) {
  const Descriptor server = serve_com1();
  ASSERT_TRUE(server) << err.text();

  const Bytes offers = {iac, will, cpo, iac, will, 0, iac, do_, 0, iac, will, 3, iac, do_, 3};
  EXPECT_EQ(read_from(server.get(), offers.size()), offers);
  program(8, 0x03);  // 14400 8N1, kept until the server takes the option
  ASSERT_TRUE(
      write_to(server.get(), cat({{iac, do_, cpo}, sub(107, {msr::cts | msr::dsr}), {'d'}, sub(106, {lsr::pe})})));

  std::uint8_t seen = 0;
  ASSERT_TRUE(rounds_until([&] {
    seen |= in(at(reg::lsr));
    return (seen & lsr::pe) != 0 && (seen & lsr::dr) != 0;
  })) << "LSR gave "
      << unsigned{seen};
  EXPECT_EQ(in(at(reg::rbr)), 'd');
  EXPECT_EQ(in(at(reg::msr)) & msr::lines, msr::cts | msr::dsr) << "the remote port's modem lines, not a socket's";

  const Bytes asked = cat(
      {sub(11, {0xFF, 0xFF}), sub(10, {0x1E}), sub(1, {0, 0, 0x38, 0x40}), sub(2, {8}), sub(3, {1}), sub(4, {1})});
  EXPECT_EQ(read_from(server.get(), asked.size()), asked) << "masks, then 14400 8N1";
  EXPECT_EQ(err.text(), "");
}

// A server that keeps negotiating and never reads what it is answered is dropped once
// the answers waiting for it pass a few KiB, not kept in memory without end.
TEST_F(HostLineTest, Rfc2217ServerThatAsksAndDoesNotReadIsDropped) {
  const Descriptor server = serve_com1(4096);
  ASSERT_TRUE(server) << err.text();
  program(8, 0x03);
  ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
  Bytes toggles;
  for (int i = 0; i < 1000; ++i) toggles.insert(toggles.end(), {iac, do_, cpo, iac, dont, cpo});
  std::size_t asked = 0;
  constexpr std::size_t enough = std::size_t{4} << 20;  // answered, it would be ten times as much
  ASSERT_TRUE(rounds_until([&] {
    if (asked < enough) {
      const ssize_t n = ::send(server.get(), toggles.data(), toggles.size(), MSG_NOSIGNAL);
      if (n > 0) asked += static_cast<std::size_t>(n);
    }
    return err.text().find("line lost") != std::string::npos;
  })) << asked
      << " bytes asked";
  const std::string lost = "kolven: COM1: line lost: the server keeps asking and does not read the answers; ";
  EXPECT_NE(err.text().find(lost), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("line lost"), err.text().rfind("line lost")) << "said once";
}

// The data that came before a compression start in the same read reaches the UART; then
// the connection is dropped.
TEST_F(HostLineTest, Rfc2217DataBeforeACompressionStartIsShownThenTheLineIsLost) {
  const Descriptor server = serve_com1();
  ASSERT_TRUE(server) << err.text();
  program(8, 0x03);
  const Bytes data(3000, 'd');
  ASSERT_TRUE(write_to(server.get(), cat({data, {iac, sb, 86, iac, se, 0x78, 0x9C, 'z'}})));
  EXPECT_EQ(receive(data.size() + 1, 2s), data);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line lost") != std::string::npos; })) << err.text();
  EXPECT_EQ(err.text(),
            "kolven: COM1: line lost: the server compresses its stream, which was never agreed; looking for it every "
            "second; keys typed meanwhile go nowhere\n");
}

// rfc2217: pointed at a raw TCP port: the offers reach the device as data, and what it
// answers carries no telnet command. Said once, at once, naming the tcp: value to use;
// the bytes are shown as they came, and the missing answer to the COM-PORT-OPTION is
// not said on top of it.
TEST_F(HostLineTest, Rfc2217ServerThatSpeaksNoTelnetIsSaidToBeARawPort) {
  const Descriptor server = serve_com1();
  ASSERT_TRUE(server) << err.text();
  const std::string value = ::getenv("KOLVEN_COM1");
  const std::string tcp = "tcp:" + value.substr(value.find(':') + 1);
  program(8, 0x03);
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_to(server.get(), {'E', 'R', 'R', 'O', 'R', '\r', '\n'}));
  EXPECT_EQ(receive(7), (Bytes{'E', 'R', 'R', 'O', 'R', '\r', '\n'}));
  const std::string said = "kolven: COM1: the server does not speak telnet: for a raw TCP serial port use " + tcp +
                           "\n";
  ASSERT_TRUE(rounds_until([&] { return err.text() == said; })) << err.text();
  std::printf(
      "said %lld ms after the server's bytes\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at).count()));
  ASSERT_TRUE(write_to(server.get(), {'O', 'K'}));
  EXPECT_EQ(receive(2), (Bytes{'O', 'K'}));
  // Past the time the server had to take the option: nothing more is said.
  const auto past = std::chrono::steady_clock::now() + com_port_answer_limit + 500ms;
  rounds_until([&] { return std::chrono::steady_clock::now() > past; }, com_port_answer_limit + 2s);
  EXPECT_EQ(err.text(), said);
}

// A telnet server that answers, then sends data, is no raw port: nothing is said.
TEST_F(HostLineTest, Rfc2217ServerThatAnswersFirstIsNotSaidToBeARawPort) {
  const Descriptor server = serve_com1();
  ASSERT_TRUE(server) << err.text();
  program(8, 0x03);
  ASSERT_TRUE(write_to(server.get(), {iac, will, 3}));
  rounds_until([] { return false; }, 200ms);  // the answer is read before the data comes
  ASSERT_TRUE(write_to(server.get(), {'O', 'K'}));
  EXPECT_EQ(receive(2), (Bytes{'O', 'K'}));
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace host::testing
