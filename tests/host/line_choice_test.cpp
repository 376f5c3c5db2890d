// How KOLVEN_COM values are read, apart from opening them.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/host/core/failure.h"
#include "platform/host/lines/line_choice.h"

namespace host {
namespace {

TEST(LineChoice, ValuesNameTheirKindOfLine) {
  EXPECT_TRUE(std::holds_alternative<choice::Nothing>(parse_line_choice("").value()));
  EXPECT_TRUE(std::holds_alternative<choice::Nothing>(parse_line_choice("none").value()));
  EXPECT_TRUE(std::holds_alternative<choice::Loopback>(parse_line_choice("loopback").value()));
  EXPECT_EQ(std::get<choice::Pty>(parse_line_choice("pty").value()).link, "");
  EXPECT_EQ(std::get<choice::Pty>(parse_line_choice("pty:/tmp/com1").value()).link, "/tmp/com1");
  EXPECT_EQ(std::get<choice::Unix>(parse_line_choice("unix:/run/vm/serial0").value()).path, "/run/vm/serial0");
}

TEST(LineChoice, PathsWithColonsAfterASlashAreDevices) {
  for (const std::string path : {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "./ttyS9", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}) {
    auto parsed = parse_line_choice(path);
    ASSERT_TRUE(parsed.ok()) << path << ": " << parsed.reason();
    EXPECT_EQ(std::get<choice::Device>(parsed.value()).path, path);
  }
}

TEST(LineChoice, TcpHostsAreNamesIpv4OrBracketedIpv6) {
  struct Case {
    std::string value;
    std::string host;
    unsigned port;
  };
  for (const Case& c : {Case{"tcp:localhost:7000", "localhost", 7000}, Case{"tcp:127.0.0.1:1", "127.0.0.1", 1},
                        Case{"tcp:[::1]:65535", "::1", 65535}, Case{"tcp:[fe80::1%eth0]:23", "fe80::1%eth0", 23}}) {
    auto parsed = parse_line_choice(c.value);
    ASSERT_TRUE(parsed.ok()) << c.value << ": " << parsed.reason();
    const auto& tcp = std::get<choice::Tcp>(parsed.value());
    EXPECT_EQ(tcp.host, c.host) << c.value;
    EXPECT_EQ(tcp.port, c.port) << c.value;
  }
}

TEST(QuotedValue, ControlCharactersAreEscapedAndAVeryLongValueIsCut) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  for (const Case& c : {
           Case{"/dev/ttyUSB0", "/dev/ttyUSB0"},
           Case{"tcp:\x1b[2J:23", "tcp:\\x1b[2J:23"},
           Case{"a\nb\rc\td", R"(a\nb\rc\td)"},
           Case{std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
           Case{R"(back\slash "quote")", R"(back\slash "quote")"},  // printable: as it is
           Case{"caf\xc3\xa9", "caf\xc3\xa9"},                         // UTF-8 passes
           Case{a200, a200},
           Case{a200 + "b", a200 + "..."},
           Case{a199 + "\x1b", a199 + "..."},          // not inside an escape
           Case{a199 + "\xc3\xa9", a199 + "..."},       // nor inside a UTF-8 sequence
           Case{"\x01" + a200, "\\x01" + a200.substr(4) + "..."},
       }) {
    EXPECT_EQ(printable(c.value), c.shown) << escape_controls(c.value);
  }
}

TEST(QuotedValue, EscapingAloneKeepsTheLengthAndTwiceChangesNothing) {
  const std::string reason = "cannot make the link /tmp/\x1b" + std::string(300, 'x') + "\n: File name too long";
  const std::string once = escape_controls(reason);
  EXPECT_EQ(once, "cannot make the link /tmp/\\x1b" + std::string(300, 'x') + "\\n: File name too long");
  EXPECT_EQ(escape_controls(once), once);
}

}  // namespace
}  // namespace host
