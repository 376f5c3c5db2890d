// The telnet and COM-PORT-OPTION client alone: byte streams of a server in, data,
// answers, modem state, line errors and notes out, whole and split at every position.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/lines/rfc2217_client.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Telnet command bytes. The underscore in do_ is there because do is a C++ keyword.
constexpr std::uint8_t iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr std::uint8_t nop = 241, ga = 249;
// Of these options the client offers binary and sga itself. The tables use echo, ttype and naws as
// options it must turn down.
constexpr std::uint8_t binary = 0, echo = 1, sga = 3, ttype = 24, naws = 31;
constexpr std::uint8_t cpo = rfc2217::option;
// The last field is send_break, so this is the framing with no break; the break test copies it and
// sets that field.
constexpr pc::Framing eight_n1{8, pc::Parity::none, pc::StopBits::one, false};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// IAC SB COM-PORT-OPTION command value IAC SE, IAC doubled in the value.
Bytes sub(std::uint8_t command, const Bytes& value) {
  Bytes b{iac, sb, cpo, command};
  for (const std::uint8_t v : value) {
    b.push_back(v);
    // A single 255 before the closing IAC SE would read as an escaped data byte followed by plain
    // SE, and the subnegotiation would not end. The 0xFF in masks therefore goes out as 255 255.
    if (v == iac) b.push_back(iac);
  }
  b.insert(b.end(), {iac, se});
  return b;
}
// The server's side of the COM-PORT-OPTION uses the client's command code plus 100. The sum is an
// int, hence the cast back to a byte.
Bytes answer(std::uint8_t command, const Bytes& value) { return sub(static_cast<std::uint8_t>(command + 100), value); }
// Most significant byte first: 14400 is 0x3840 and gives 0, 0, 0x38, 0x40.
Bytes speed_bytes(std::uint32_t s) {
  return {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 8),
          static_cast<std::uint8_t>(s)};
}

namespace cmd = rfc2217::command;
namespace ctl = rfc2217::control;

// The exact opening bytes of each connection, order included. Both directions of binary and sga
// are asked for here, so a server's DO or WILL for them is an agreement and gets no reply.
const Bytes offers = {iac, will, cpo, iac, will, binary, iac, do_, binary, iac, will, sga, iac, do_, sga};
// Sent as soon as the server takes the option, ahead of any settings. 0x1E lets bits 1 to 4 of the
// line state through.
const Bytes masks = cat({sub(cmd::set_modemstate_mask, {0xFF}), sub(cmd::set_linestate_mask, {0x1E})});
// The server's DO to the WILL in offers. Until the client is fed this, settings are held back and
// no COM-PORT-OPTION command goes out.
const Bytes taken = {iac, do_, cpo};
// 14400 8N1, DTR and RTS on: what the program asks.
const Bytes settings_14400_8n1 = cat({sub(cmd::set_baudrate, speed_bytes(14400)), sub(cmd::set_datasize, {8}),
                                      sub(cmd::set_parity, {rfc2217::parity::none}),
                                      sub(cmd::set_stopsize, {rfc2217::stopsize::one})});
// One command for each signal, DTR before RTS; the expected output depends on that order.
const Bytes dtr_rts_on = cat({sub(cmd::set_control, {ctl::dtr_on}), sub(cmd::set_control, {ctl::rts_on})});
// Compared word for word with what give_up() returns, so a change to the client's wording has to
// be made here too.
const std::string refused_note =
    "the server does not take the COM-PORT-OPTION: speed, framing and modem lines cannot be set there";
const std::string withdrawn_note =
    "the server withdrew the COM-PORT-OPTION: speed, framing and modem lines are no longer set there";

// What a run of feeds gave, put together.
struct Outcome {
  Bytes data;
  Bytes output;
  // Empty means no modem state was reported, which differs from a reported 0x00 with every bit
  // clear.
  std::optional<std::uint8_t> modem;
  std::uint8_t errors = 0;
  std::vector<std::string> notes;
  Rfc2217Client::ComPort com_port = Rfc2217Client::ComPort::asked;

  // Compares each field, so one EXPECT_EQ checks a whole run.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both outcomes when a
// comparison fails.
void PrintTo(const Outcome& o, std::ostream* os) {
  auto hex = [&](const Bytes& b) {
    // Without the conversion to unsigned a byte would be written as a character. The stream is set
    // back to decimal because the numbers after the bytes go to it too.
    for (const std::uint8_t v : b) *os << ' ' << std::hex << unsigned{v} << std::dec;
  };
  *os << "{data";
  hex(o.data);
  *os << "; output";
  hex(o.output);
  *os << "; modem " << (o.modem ? std::to_string(*o.modem) : "-") << "; errors " << unsigned{o.errors} << "; notes";
  for (const auto& n : o.notes) *os << " [" << n << "]";
  *os << "; com port " << static_cast<int>(o.com_port) << "}";
}

struct Case {
  const char* name;
  bool line_set_first;  // the program set 14400 8N1, DTR and RTS before the server spoke
  Bytes server;
  Outcome expected;
};

// A client past its offers, given the case's set-up, then `pieces` of the stream.
Outcome run(const Case& c, const std::vector<Bytes>& pieces) {
  Rfc2217Client client;
  Bytes first;
  // Taking the offers out first keeps them from the outcome, so the table's expected output starts
  // with what comes after them.
  client.move_output(first);
  EXPECT_EQ(first, offers);
  if (c.line_set_first) {
    client.set_line({14400, eight_n1});
    client.set_control({true, true});
  }
  Outcome o;
  // Picks up whatever the set-up calls queued. The cases with early settings expect masks first,
  // which proves that nothing went out before the option was taken.
  client.move_output(o.output);
  for (const Bytes& piece : pieces) {
    Rfc2217Events e = client.feed(piece);
    o.data.insert(o.data.end(), e.data.begin(), e.data.end());
    // The latest report wins and a piece without one keeps the last: 0xFF and then 0xB1 leaves
    // 0xB1.
    if (e.modem_state) o.modem = e.modem_state;
    // Errors gather over the pieces. In the line state case 0x62 is cut by the mask 0x1E to 0x02,
    // and with 0x1C that makes 0x1E.
    o.errors |= e.line_errors;
    o.notes.insert(o.notes.end(), e.notes.begin(), e.notes.end());
    // Drained after each piece. The comparison relies on move_output adding at the end, so that
    // the replies join up the same however the stream was split.
    client.move_output(o.output);
  }
  o.com_port = client.com_port();
  return o;
}

using CP = Rfc2217Client::ComPort;

// Each row is name, early settings or not, server bytes, then the outcome in field order: data,
// output, modem, errors, notes, com port. In the greeting only WILL echo draws a reply, DONT echo,
// since the rest agrees with the offers or with what is already off. In the withdrawal row the
// first DONT is met with WONT and a fresh WILL, the second with WONT alone, which ends in refused
// with the note given once.
const std::vector<Case> cases = {
    {"data passes", false, {'a', 'b', 'c'}, {{'a', 'b', 'c'}, {}, {}, 0, {}, CP::asked}},
    {"IAC IAC is one 0xFF", false, {'a', iac, iac, iac, iac, 'b'}, {{'a', 0xFF, 0xFF, 'b'}, {}, {}, 0, {}, CP::asked}},
    {"commands without data leave none", false, {'a', iac, nop, iac, ga, 'b'}, {{'a', 'b'}, {}, {}, 0, {}, CP::asked}},
    {"a greeting as ser2net gives it",
     false,
     cat({{iac, will, sga, iac, do_, sga, iac, will, echo, iac, dont, echo, iac, do_, binary, iac, will, binary},
          taken,
          answer(cmd::notify_modemstate, {0x00}),
          {iac, do_, sga, 'x'}}),
     {{'x'}, cat({{iac, dont, echo}, masks}), 0x00, 0, {}, CP::taken}},
    {"early settings go out once taken",
     true,
     taken,
     {{}, cat({masks, settings_14400_8n1, dtr_rts_on}), {}, 0, {}, CP::taken}},
    {"answers that match say nothing",
     true,
     cat({taken, answer(cmd::set_baudrate, speed_bytes(14400)), answer(cmd::set_datasize, {8}),
          answer(cmd::set_parity, {1}), answer(cmd::set_stopsize, {1})}),
     {{}, cat({masks, settings_14400_8n1, dtr_rts_on}), {}, 0, {}, CP::taken}},
    {"other speed and framing said once",
     true,
     cat({taken, answer(cmd::set_baudrate, speed_bytes(9600)), answer(cmd::set_datasize, {7}),
          answer(cmd::set_parity, {3}), answer(cmd::set_baudrate, speed_bytes(9600))}),
     {{},
      cat({masks, settings_14400_8n1, dtr_rts_on}),
      {},
      0,
      {"the server's port runs at 9600 bit/s, not the 14400 asked",
       "the server's port has 7 data bits, not the 8 asked"},
      CP::taken}},
    {"an answer nobody asked for is not checked",
     false,
     cat({taken, answer(cmd::set_baudrate, speed_bytes(300))}),
     {{}, masks, {}, 0, {}, CP::taken}},
    {"modem state with IAC inside",
     false,
     cat({taken, answer(cmd::notify_modemstate, {0xFF}), {'m'}, answer(cmd::notify_modemstate, {0xB1})}),
     {{'m'}, masks, 0xB1, 0, {}, CP::taken}},
    {"line state errors only, data between",
     false,
     cat({taken, {'a'}, answer(cmd::notify_linestate, {0x62}), {'b'}, answer(cmd::notify_linestate, {0x1C})}),
     {{'a', 'b'}, masks, {}, 0x1E, {}, CP::taken}},
    {"a server that takes the option then withdraws it, twice",
     false,
     cat({taken, {iac, dont, cpo}, {'z'}, taken, {iac, dont, cpo}}),
     {{'z'},
      cat({masks, {iac, wont, cpo, iac, will, cpo}, masks, {iac, wont, cpo}}),
      {},
      0,
      {withdrawn_note},
      CP::refused}},
    {"a request repeated is answered once, a change of mind again",
     false,
     {iac, do_, ttype, iac, do_, ttype, iac, will, naws, iac, will, naws, iac, do_,
      sga, iac, do_,   sga, iac, dont,  sga, iac,  dont, sga, iac,  do_,  sga},
     {{}, {iac, wont, ttype, iac, dont, naws, iac, wont, sga, iac, will, sga}, {}, 0, {}, CP::asked}},
    {"options not spoken are refused, the server's own COM-PORT-OPTION too",
     false,
     {iac, do_, ttype, iac, will, naws, iac, will, cpo, iac, do_, echo},
     {{}, {iac, wont, ttype, iac, dont, naws, iac, dont, cpo, iac, wont, echo}, {}, 0, {}, CP::asked}},
    {"client commands, short values ignored",
     false,
     cat({taken, sub(cmd::notify_modemstate, {0x30}), answer(cmd::notify_modemstate, {}),
          answer(cmd::set_baudrate, {1})}),
     {{}, masks, {}, 0, {}, CP::taken}},
};

class Rfc2217ClientTable : public ::testing::TestWithParam<Case> {};

// The parser must carry its state across reads, as a socket may cut the stream anywhere. Each run
// uses a new client, so no state leaks from one split to the next.
TEST_P(Rfc2217ClientTable, WholeAndSplitAtEveryPosition) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c, {c.server}), c.expected) << "whole";
  // Starts at 1 and stops before the size, so neither part is empty: the 3 bytes of taken are
  // split after byte 1 and after byte 2.
  for (std::size_t at = 1; at < c.server.size(); ++at) {
    const Bytes head(c.server.begin(), c.server.begin() + static_cast<std::ptrdiff_t>(at));
    const Bytes tail(c.server.begin() + static_cast<std::ptrdiff_t>(at), c.server.end());
    EXPECT_EQ(run(c, {head, tail}), c.expected) << "split after byte " << at;
  }
  // Reaches what a single cut cannot, such as a pause after IAC, again after SB and again inside
  // the value.
  std::vector<Bytes> one_by_one;
  for (const std::uint8_t b : c.server) one_by_one.push_back({b});
  EXPECT_EQ(run(c, one_by_one), c.expected) << "one byte at a time";
}

// GoogleTest wants test names that are unique and made of letters and digits, so two cases must
// not differ only in spaces, punctuation or the case of a word's first letter.
INSTANTIATE_TEST_SUITE_P(ServerStreams, Rfc2217ClientTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           std::string name;  // each word capitalised: "data passes" is DataPasses
                           bool word_start = true;
                           for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                             // isalnum and toupper are undefined for negative values, which a
                             // plain char can hold.
                             const auto c = static_cast<unsigned char>(*p);
                             if (std::isalnum(c) == 0) {
                               word_start = true;
                               continue;
                             }
                             // Only the first character of a word is raised and the rest stay:
                             // "IAC IAC is one 0xFF" becomes IACIACIsOne0xFF.
                             name += static_cast<char>(word_start ? std::toupper(c) : c);
                             word_start = false;
                           }
                           return name;
                         });

TEST(Rfc2217Client, DataGoesOutWithIacDoubled) {
  Rfc2217Client client;
  Bytes out;
  client.move_output(out);
  // Drops the offers, leaving only what send() adds.
  out.clear();
  for (const std::uint8_t b : {std::uint8_t{'a'}, std::uint8_t{0xFF}, std::uint8_t{0}, std::uint8_t{0x0D}})
    client.send(b);
  client.move_output(out);
  // 0xFF is doubled, while 0 and 0x0D go out as they are, with nothing put after the carriage
  // return. The server has answered nothing yet, so data does not wait for the negotiation.
  EXPECT_EQ(out, (Bytes{'a', iac, iac, 0, 0x0D}));
}

// The UART's framing as the remote port's, and its break as break on and off.
TEST(Rfc2217Client, FramingBecomesDataSizeParityStopSizeAndBreak) {
  using pc::Parity;
  using pc::StopBits;
  struct Frame {
    pc::Framing framing;
    std::uint8_t datasize, parity, stopsize;
  };
  namespace p = rfc2217::parity;
  namespace s = rfc2217::stopsize;
  const Frame frames[] = {
      {{8, Parity::none, StopBits::one}, 8, p::none, s::one},
      {{8, Parity::none, StopBits::two}, 8, p::none, s::two},
      {{5, Parity::none, StopBits::one_and_half}, 5, p::none, s::one_and_half},
      {{7, Parity::odd, StopBits::one}, 7, p::odd, s::one},
      {{7, Parity::even, StopBits::one}, 7, p::even, s::one},
      {{7, Parity::mark, StopBits::one}, 7, p::mark, s::one},
      {{7, Parity::space, StopBits::one}, 7, p::space, s::one},
      {{6, Parity::none, StopBits::one}, 6, p::none, s::one},
  };
  Rfc2217Client client;
  Bytes out;
  // Settings are sent at once only after the option is taken. The offers and masks this leaves in
  // the output are cleared at the start of the loop.
  client.feed(taken);
  client.move_output(out);
  for (const Frame& f : frames) {
    out.clear();
    // With no speed given, no baud rate command is expected, only size, parity and stop size in
    // that order.
    client.set_line({std::nullopt, f.framing});
    client.move_output(out);
    EXPECT_EQ(out, cat({sub(cmd::set_datasize, {f.datasize}), sub(cmd::set_parity, {f.parity}),
                        sub(cmd::set_stopsize, {f.stopsize})}))
        << "data size " << unsigned{f.datasize} << ", parity " << unsigned{f.parity};
  }
  out.clear();
  pc::Framing breaking = eight_n1;
  breaking.send_break = true;
  // The first call sends the settings and break on, the second the settings alone because the
  // break is already on, the third the settings and break off.
  client.set_line({57600, breaking});
  client.set_line({57600, breaking});
  client.set_line({57600, eight_n1});
  client.move_output(out);
  const Bytes framing = cat({sub(cmd::set_baudrate, speed_bytes(57600)), sub(cmd::set_datasize, {8}),
                             sub(cmd::set_parity, {p::none}), sub(cmd::set_stopsize, {s::one})});
  EXPECT_EQ(out, cat({framing, sub(cmd::set_control, {ctl::break_on}), framing, framing,
                      sub(cmd::set_control, {ctl::break_off})}))
      << "break goes on and off once, the settings every time";
}

TEST(Rfc2217Client, NoAnswerIsARefusalSaidOnceAcrossConnectionsAndBytesStillPass) {
  Rfc2217Client client;
  client.set_line({14400, eight_n1});
  // Stands for the server never answering the offer: the client moves from asked to refused and
  // hands back the note to show.
  EXPECT_EQ(client.give_up(), refused_note);
  EXPECT_EQ(client.com_port(), CP::refused);
  EXPECT_EQ(client.feed(Bytes{'o', 'k'}).data, (Bytes{'o', 'k'}));
  client.connected();
  EXPECT_EQ(client.com_port(), CP::asked);
  // connected() sets the option back to asked but keeps the memory that the note was given.
  EXPECT_EQ(client.give_up(), std::nullopt) << "said once";
}

TEST(Rfc2217Client, ANewConnectionOffersAgainAndAsksForTheSettingsAgain) {
  Rfc2217Client client;
  client.set_line({14400, eight_n1});
  client.set_control({true, true});
  client.feed(cat({taken, answer(cmd::notify_modemstate, {0x30})}));
  EXPECT_EQ(client.modem_state(), 0x30);
  Bytes out;
  client.move_output(out);
  // Clears the modem state and starts the negotiation over, but keeps the speed, framing, DTR and
  // RTS the program set.
  client.connected();
  EXPECT_EQ(client.modem_state(), std::nullopt) << "the old connection's state is gone";
  out.clear();
  client.move_output(out);
  EXPECT_EQ(out, offers) << "what was waiting for the old connection is dropped";
  out.clear();
  client.feed(taken);
  client.move_output(out);
  // No set call was made since the new connection, so these settings come from what the client
  // remembered.
  EXPECT_EQ(out, cat({masks, settings_14400_8n1, dtr_rts_on}));
}

// What breaks the protocol: data before it passes, nothing after it, until the next
// connection.
struct Break {
  // Also used unchanged as the test's name, so it may hold only letters and digits.
  const char* name;
  Bytes stream;  // after a data byte 'a'
  // The exact text expected in the broken event.
  std::string why;
};

// Shows the name alone, since one of the streams is over 20000 bytes long.
void PrintTo(const Break& b, std::ostream* os) { *os << b.name; }

Bytes overlong_subnegotiation() {
  Bytes b{iac, sb, cpo, cmd::notify_modemstate + 100};
  // More than the client's subnegotiation buffer holds, so the limit is reached before the closing
  // IAC SE. If that buffer grows past 20000 bytes, this count has to grow too.
  b.insert(b.end(), std::size_t{20000}, 'A');
  b.insert(b.end(), {iac, se});
  return b;
}

class Rfc2217ClientBreak : public ::testing::TestWithParam<Break> {};

TEST_P(Rfc2217ClientBreak, DataBeforeItPassesAndNothingAfterUntilTheNextConnection) {
  Rfc2217Client client;
  // The break sits in the middle of one feed: 'a' before it must be delivered, and the three bytes
  // behind it must not be.
  const Rfc2217Events e = client.feed(cat({{'a'}, GetParam().stream, {'x', 0x9C, 'y'}}));
  EXPECT_EQ(e.data, (Bytes{'a'}));
  EXPECT_EQ(e.broken, GetParam().why);
  // The broken state outlasts the feed that caused it; only connected() ends it.
  EXPECT_TRUE(client.feed(Bytes{'z'}).data.empty()) << "the rest of that connection is not read";
  client.connected();
  const Rfc2217Events next = client.feed(Bytes{'o', 'k'});
  EXPECT_EQ(next.data, (Bytes{'o', 'k'}));
  EXPECT_FALSE(next.broken.has_value());
}

constexpr std::uint8_t compress2 = 86;
// In the last stream the byte after the inner IAC is 1, neither a second IAC nor SE, and the
// message names it in decimal.
INSTANTIATE_TEST_SUITE_P(
    Streams, Rfc2217ClientBreak,
    ::testing::Values(Break{"CompressedUnasked",
                            {iac, sb, compress2, iac, se},
                            "the server compresses its stream, which was never agreed"},
                      Break{"SubnegotiationLongerThanTheBuffer", overlong_subnegotiation(),
                            "the server broke the telnet protocol: subnegotiation buffer size limit reached"},
                      Break{"BadByteAfterIacInASubnegotiation",
                            {iac, sb, cpo, 1, iac, 1, iac, se},
                            "the server broke the telnet protocol: unexpected byte after IAC inside SB: 1"}),
    [](const ::testing::TestParamInfo<Break>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace host
