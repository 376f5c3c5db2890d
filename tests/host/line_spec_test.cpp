// How KOLVEN_COM values are read, apart from opening them.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/host/line_spec.h"

namespace host {
namespace {

// An empty value and the word none both give Nothing, and pty without a path gives an empty link,
// not a failure. std::get throws if the variant holds another kind, so the last three checks cover
// the kind as well as the text.
TEST(LineSpec, ValuesNameTheirKindOfLine) {
  EXPECT_TRUE(std::holds_alternative<spec::Nothing>(parse_line_spec("").value()));
  EXPECT_TRUE(std::holds_alternative<spec::Nothing>(parse_line_spec("none").value()));
  EXPECT_TRUE(std::holds_alternative<spec::Loopback>(parse_line_spec("loopback").value()));
  EXPECT_EQ(std::get<spec::Pty>(parse_line_spec("pty").value()).link, "");
  EXPECT_EQ(std::get<spec::Pty>(parse_line_spec("pty:/tmp/com1").value()).link, "/tmp/com1");
  EXPECT_EQ(std::get<spec::Unix>(parse_line_spec("unix:/run/vm/serial0").value()).path, "/run/vm/serial0");
}

// The by-path name has colons of its own: split at the first one, it would read as a kind called
// /dev/serial/by-path/pci-0000. The whole value has to come back as the path.
TEST(LineSpec, PathsWithColonsAfterASlashAreDevices) {
  for (const std::string path : {"/dev/ttyUSB0", "./ttyS9", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}) {
    auto parsed = parse_line_spec(path);
    ASSERT_TRUE(parsed.ok()) << path << ": " << parsed.reason();
    EXPECT_EQ(std::get<spec::Device>(parsed.value()).path, path);
  }
}

TEST(LineSpec, TcpHostsAreNamesIpv4OrBracketedIpv6) {
  struct Case {
    std::string value;
    std::string host;
    unsigned port;
  };
  // Brackets keep an IPv6 address's colons apart from the one before the port: tcp:[::1]:65535
  // gives host ::1, without brackets, and port 65535.
  for (const Case& c : {Case{"tcp:localhost:7000", "localhost", 7000}, Case{"tcp:127.0.0.1:1", "127.0.0.1", 1},
                        Case{"tcp:[::1]:65535", "::1", 65535}, Case{"tcp:[fe80::1%eth0]:23", "fe80::1%eth0", 23}}) {
    auto parsed = parse_line_spec(c.value);
    ASSERT_TRUE(parsed.ok()) << c.value << ": " << parsed.reason();
    const auto& tcp = std::get<spec::Tcp>(parsed.value());
    EXPECT_EQ(tcp.host, c.host) << c.value;
    EXPECT_EQ(tcp.port, c.port) << c.value;
  }
}

}  // namespace
}  // namespace host
