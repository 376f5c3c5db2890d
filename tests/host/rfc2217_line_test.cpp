// rfc2217:HOST:PORT through the UART against a server of the test's own on 127.0.0.1:
// what the server says reaches MSR and LSR, what the program sets reaches the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>

#include "host_fixture.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;
namespace lsr = pc::uart::lsr;
namespace msr = pc::uart::msr;

constexpr std::uint8_t iac = 255, do_ = 253, will = 251, sb = 250, se = 240, cpo = 44;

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

TEST_F(HostLineTest, Rfc2217ServerStateReachesMsrAndLsrAndTheSettingsReachTheServer) {
  const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_TRUE(plug("rfc2217:127.0.0.1:" + std::to_string(ntohs(a.sin_port)))) << err.text();
  const Descriptor server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);

  const Bytes offers = {iac, will, cpo, iac, will, 0, iac, do_, 0, iac, will, 3, iac, do_, 3};
  EXPECT_EQ(read_from(server.get(), offers.size()), offers);
  program(8, 0x03);  // 14400 8N1, kept until the server takes the option
  ASSERT_TRUE(write_to(server.get(), cat({{iac, do_, cpo}, sub(107, {msr::cts | msr::dsr}), {'d'}, sub(106, {lsr::pe})})));

  std::uint8_t seen = 0;
  ASSERT_TRUE(rounds_until([&] {
    seen |= in(at(reg::lsr));
    return (seen & lsr::pe) != 0 && (seen & lsr::dr) != 0;
  })) << "LSR gave " << unsigned{seen};
  EXPECT_EQ(in(at(reg::rbr)), 'd');
  EXPECT_EQ(in(at(reg::msr)) & msr::lines, msr::cts | msr::dsr) << "the remote port's modem lines, not a socket's";

  const Bytes asked = cat({sub(11, {0xFF, 0xFF}), sub(10, {0x1E}), sub(1, {0, 0, 0x38, 0x40}), sub(2, {8}), sub(3, {1}),
                           sub(4, {1})});
  EXPECT_EQ(read_from(server.get(), asked.size()), asked) << "masks, then 14400 8N1";
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace host::testing
