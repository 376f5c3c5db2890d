// How KOLVEN_COM values are read, apart from opening them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <variant>

#include "platform/host/core/failure.h"
#include "platform/host/lines/line_choice.h"
#include "support/session.h"

namespace host {
namespace {

TEST(LineChoice, ValuesNameTheirKindOfLine) {
  EXPECT_TRUE(std::holds_alternative<choice::Nothing>(parse_line_choice("").value()));
  EXPECT_TRUE(std::holds_alternative<choice::Nothing>(parse_line_choice("none").value()));
  EXPECT_TRUE(std::holds_alternative<choice::Loopback>(parse_line_choice("loopback").value()));
  EXPECT_EQ(std::get<choice::Pty>(parse_line_choice("pty").value()).link, "");
  EXPECT_EQ(std::get<choice::Pty>(parse_line_choice("pty:/tmp/com1").value()).link, "/tmp/com1");
  EXPECT_EQ(std::get<choice::Unix>(parse_line_choice("unix:/run/vm/serial0").value()).path, "/run/vm/serial0");
  EXPECT_EQ(std::get<choice::Replay>(parse_line_choice("replay:at.hex").value()).path, "at.hex");
  EXPECT_EQ(std::get<choice::Replay>(parse_line_choice("replay:/tmp/a:b.hex").value()).path, "/tmp/a:b.hex");
  EXPECT_EQ(parse_line_choice("replay:").reason(), "no trace file after replay:");
}

TEST(LineChoice, PathsWithColonsAfterASlashAreDevices) {
  for (const std::string path : {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "./ttyS9",
                                 "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}) {
    auto parsed = parse_line_choice(path);
    ASSERT_TRUE(parsed.ok()) << path << ": " << parsed.reason();
    EXPECT_EQ(std::get<choice::Device>(parsed.value()).path, path);
  }
}

// A bare word names a kind of line, else an entry of that name in the directory it is
// looked for in (the test's: D a link to a pty, as socat makes one; later a link that
// leads nowhere yet; notes a regular file, which the opening then refuses; loopback a
// file, which the kind's word wins over); else it is no line.
TEST(LineChoice, ABareNameIsAKindElseTheEntryOfThatNameThere) {
  kolven::testing::TempDir here;
  const auto pty = kolven::testing::Pty::open_new();
  ASSERT_FALSE(pty.slave.empty());
  ASSERT_EQ(symlink(pty.slave.c_str(), (here / "D").c_str()), 0);
  ASSERT_EQ(symlink((here / "not-yet").c_str(), (here / "later").c_str()), 0);
  std::ofstream(here / "notes") << "not a device\n";
  std::ofstream(here / "loopback") << "not the plug\n";
  struct Case {
    std::string value;
    std::string device;  // the path taken, "" for another kind; "!" for a failure
  };
  for (const Case& c :
       {Case{"D", here / "D"}, Case{"later", here / "later"}, Case{"notes", here / "notes"}, Case{"loopback", ""},
        Case{"none", ""}, Case{"pty", ""}, Case{"gone", "!"}, Case{"D:", "!"}, Case{std::string("D\0x", 3), "!"}}) {
    auto parsed = parse_line_choice(c.value, here.path());
    ASSERT_EQ(parsed.ok(), c.device != "!") << c.value;
    if (!parsed.ok()) continue;
    const auto* device = std::get_if<choice::Device>(&parsed.value());
    EXPECT_EQ(device != nullptr ? device->path : "", c.device) << c.value;
  }
  EXPECT_EQ(parse_line_choice("gone", here.path()).reason(), "unknown line (" + known_kinds() + ")");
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
           Case{"/tmp/adapter0", "/tmp/adapter0"},
           Case{"tcp:\x1b[2J:23", "tcp:\\x1b[2J:23"},
           Case{"a\nb\rc\td", R"(a\nb\rc\td)"},
           Case{std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
           Case{R"(back\slash "quote")", R"(back\slash "quote")"},  // printable: as it is
           Case{"caf\xc3\xa9", "caf\xc3\xa9"},                      // UTF-8 passes
           Case{a200, a200},
           Case{a200 + "b", a200 + "..."},
           Case{a199 + "\x1b", a199 + "..."},      // not inside an escape
           Case{a199 + "\xc3\xa9", a199 + "..."},  // nor inside a UTF-8 sequence
           Case{"\x01" + a200, "\\x01" + a200.substr(4) + "..."},
           // C1 controls, raw or as UTF-8: 0x9B and U+009B are CSI, U+0085 a line break.
           Case{"a\x9b"
                "31mb",
                R"(a\x9b31mb)"},
           Case{"\x80\x9f", R"(\x80\x9f)"},
           Case{"\xc2\x9b"
                "2J",
                R"(\xc2\x9b2J)"},
           Case{"a\xc2\x85"
                "b",
                R"(a\xc2\x85b)"},
           Case{"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // U+00A0 on: characters
           // Well-formed UTF-8 passes, to its ends: U+07FF, U+0800, U+D7FF, U+E000, U+FFFD,
           // U+10000, U+10FFFF.
           Case{"\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd",
                "\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd"},
           Case{"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
           // Bytes that are not part of well-formed UTF-8, each escaped.
           Case{"caf\xa9", R"(caf\xa9)"},  // a lone continuation byte
           Case{"caf\xc3", R"(caf\xc3)"},  // cut short at the end
           Case{"\xe2\x82"
                "x",
                R"(\xe2\x82x)"},  // cut short before ASCII
           Case{"\xe2\x82\xe2\x82\xac", R"(\xe2\x82)"
                                        "\xe2\x82\xac"},     // then a whole one
           Case{"\xc0\xaf\xc1\xbf", R"(\xc0\xaf\xc1\xbf)"},  // overlong, 2 bytes
           Case{"\xe0\x80\xaf", R"(\xe0\x80\xaf)"},          // overlong, 3 bytes
           Case{"\xf0\x8f\xbf\xbf", R"(\xf0\x8f\xbf\xbf)"},  // overlong, 4 bytes
           Case{"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // a surrogate, U+D800
           Case{"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
           Case{"\xf5\x80\xfe\xff", R"(\xf5\x80\xfe\xff)"},
           // The cut keeps an escape and a character whole.
           Case{a199 + "\x9b", a199 + "..."},
           Case{std::string(192, 'a') + "\xc2\x9b", std::string(192, 'a') + R"(\xc2\x9b)"},
           Case{std::string(193, 'a') + "\xc2\x9b", std::string(193, 'a') + "..."},
           Case{std::string(196, 'a') + "\xf0\x9f\x98\x80", std::string(196, 'a') + "\xf0\x9f\x98\x80"},
           Case{std::string(197, 'a') + "\xf0\x9f\x98\x80", std::string(197, 'a') + "..."},
           Case{a199 + "\xc3", a199 + "..."},
       }) {
    EXPECT_EQ(printable(c.value), c.shown) << escape_controls(c.value);
  }
}

TEST(QuotedValue, EscapingAloneKeepsTheLengthAndTwiceChangesNothing) {
  const std::string reason = "cannot make the link /tmp/\x1b" + std::string(300, 'x') +
                             "\x9b\xc2\x9b\xff\xc3\xa9\n: File name too long";
  const std::string once = escape_controls(reason);
  EXPECT_EQ(once, "cannot make the link /tmp/\\x1b" + std::string(300, 'x') +
                      R"(\x9b\xc2\x9b\xff)"
                      "\xc3\xa9"
                      R"(\n: File name too long)");
  EXPECT_EQ(escape_controls(once), once);
}

}  // namespace
}  // namespace host
