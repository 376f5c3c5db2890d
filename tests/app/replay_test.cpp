// The real kolven program with COM1 on replay:FILE, a far end played from a hex trace:
// its pauses kept, the keys checked, its end, a file that is not a trace, a trace of any
// size in bounded memory, and a session recorded against a scripted far end replayed
// with the same screen and the same bytes each way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstdio>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"
#include "support/trace.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::contents;
using kolven::testing::Launch;
using kolven::testing::no_port;
using kolven::testing::Output;
using kolven::testing::Pty;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;
using kolven::testing::trace_note;
using kolven::testing::trace_row;
using kolven::testing::trace_runs;
using namespace std::chrono_literals;

void unset_every_port() {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> arguments(std::vector<std::string> options, const std::string& line) {
  options.push_back(line);
  return options;
}

// The stamps of a trace's rows that hold `bytes` (in hex, as "4f 4b"), as seconds of
// the day.
std::vector<double> stamps_of(const std::string& trace, const std::string& hex) {
  static const std::regex stamp("^[0-9-]{10}T([0-9]{2}):([0-9]{2}):([0-9]{2}\\.[0-9]{6}) ");
  std::vector<double> found;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(hex) == std::string::npos || !std::regex_search(line, m, stamp)) continue;
    found.push_back(std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]));
  }
  return found;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The AT, OK, RING session: the device's READY, the key, its answer 8 ms later and a
// RING a second after that.
constexpr std::int64_t ok_at = 1'008'000;
constexpr std::int64_t ring_after_ok = 1'000'000;
std::string at_ok_ring() {
  return trace_row(0, '<', "\r\nREADY\r\n") + trace_row(1'000'000, '>', "AT\r") + trace_row(ok_at, '<', "\r\nOK\r\n") +
         trace_note(ok_at + 500'000, "COM1: a note, passed over") + trace_row(ok_at + ring_after_ok, '<', "RING\r\n");
}

struct Replay {
  TempDir dir;
  std::string trace = dir / "at.hex";
  std::unique_ptr<Session> session;

  Replay(const std::string& text, const std::vector<std::string>& options = {}) {
    unset_every_port();
    write_file(trace, text);
    session = std::make_unique<Session>(
        Launch{KOLVEN_BINARY, arguments(options, "replay:" + trace), {"KOLVEN_LOCK_DIR=" + dir.path()}});
  }
};

TEST(KolvenReplay, TheAnswersComeAsLongAfterTheKeysAsTheyDid) {
  TempDir out;
  const std::string log = out / "new.hex";
  Replay r(at_ok_ring(), {"--log", log, "--log-format", "hex"});
  Session& s = *r.session;
  ASSERT_TRUE(s.wait_for(report + "\r\r\nREADY\r\r\n")) << s.output() << s.errors();
  s.settle(200);
  EXPECT_EQ(s.output(), report + "\r\r\nREADY\r\r\n") << "nothing before the key";
  s.type("AT\r");
  ASSERT_TRUE(s.wait_for("RING\r\r\n")) << s.output() << s.errors();
  ASSERT_TRUE(s.errors_show("played to its end")) << s.errors();
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
  EXPECT_EQ(s.output(), report + "\r\r\nREADY\r\r\nAT\r\r\r\nOK\r\r\nRING\r\r\n");
  EXPECT_EQ(s.errors(), "kolven: COM1: replay: " + r.trace + " played to its end\n");

  const std::string trace = contents(log);
  const auto ok = stamps_of(trace, "< 0d 0a 4f 4b 0d 0a");
  const auto ring = stamps_of(trace, "< 52 49 4e 47 0d 0a");
  ASSERT_EQ(ok.size(), 1U) << trace;
  ASSERT_EQ(ring.size(), 1U) << trace;
  EXPECT_NEAR(ring[0] - ok[0], ring_after_ok / 1e6, 0.1) << trace;
  EXPECT_EQ(count(trace, "! COM1: replay: " + r.trace + " played to its end"), 1U) << trace;
}

TEST(KolvenReplay, AKeyThatDiffersIsSaidOnceWithItsRowAndTheFarEndFallsSilent) {
  Replay r(trace_row(0, '<', "> ") + trace_row(0, '>', "AT\r") + trace_row(0, '<', "OK\r\n") +
           trace_row(0, '>', "ATI\r") + trace_row(0, '<', "KOLVEN-SIM\r\n"));
  Session& s = *r.session;
  ASSERT_TRUE(s.wait_for(report + "> ")) << s.output() << s.errors();
  s.type("AX\r");
  ASSERT_TRUE(s.errors_show("expected")) << s.errors();
  s.type("ATI\r");
  ASSERT_TRUE(s.wait_for("AX\rATI\r")) << s.output();
  s.settle(300);
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << "the session goes on until the person ends it: " << s.errors();
  EXPECT_EQ(s.output(), report + "> AX\rATI\r") << "nothing more from the far end";
  EXPECT_EQ(s.errors(), "kolven: COM1: replay: " + r.trace + ":2: expected 41 54 0d, got 41 58 0d\n");
}

TEST(KolvenReplay, AtItsEndTheFarEndIsAQuietDeviceThatTakesWhatComes) {
  Replay r(trace_row(0, '<', "bye\r\n"));
  Session& s = *r.session;
  ASSERT_TRUE(s.wait_for(report + "bye\r\r\n")) << s.output() << s.errors();
  ASSERT_TRUE(s.errors_show("played to its end")) << s.errors();
  s.type("more keys\r");
  ASSERT_TRUE(s.wait_for("more keys\r")) << s.output();
  s.settle(300);
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
  EXPECT_EQ(s.errors(), "kolven: COM1: replay: " + r.trace + " played to its end\n") << "said once, no hang-up";
}

TEST(KolvenReplay, EveryPortTakesItFromItsVariable) {
  unset_every_port();
  TempDir dir;
  const std::string trace = dir / "at.hex";
  const std::string broken = dir / "broken.hex";
  write_file(trace, trace_row(0, '<', "via COM1\r\n"));
  write_file(broken, trace_row(5, '<', "a") + trace_row(4, '<', "b"));
  Session s(KOLVEN_BINARY,
            {"KOLVEN_COM1=replay:" + trace, "KOLVEN_COM2=replay:" + broken, "KOLVEN_LOCK_DIR=" + dir.path()});
  ASSERT_TRUE(s.wait_for(report + "via COM1\r\r\n")) << s.output() << s.errors();
  ASSERT_TRUE(s.errors_show("played to its end")) << s.errors();
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
  EXPECT_EQ(s.errors(), "kolven: COM2: replay:" + broken +
                            ": not a trace: line 2: its time stamp is earlier than line 1's\n"
                            "kolven: COM1: replay: " +
                            trace + " played to its end\n");
}

TEST(KolvenReplay, ItsEndIsSaidOnceWhatItSentIsOnTheScreen) {
  unset_every_port();
  TempDir dir;
  const std::string trace = dir / "at.hex";
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += trace_row(0, '<', "row " + std::to_string(i) + "\r\n");
  write_file(trace, rows + trace_row(0, '<', "the last row"));
  Launch launch{KOLVEN_BINARY, {"replay:" + trace}, {"KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.errors_on_terminal = true;
  Session s(launch);
  ASSERT_TRUE(s.wait_for("played to its end")) << s.output();
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0);
  const auto last = s.output().find("the last row");
  ASSERT_NE(last, std::string::npos) << s.output();
  EXPECT_LT(last, s.output().find("kolven: COM1: replay: " + trace + " played to its end")) << s.output();
}

struct NotATrace {
  const char* name;
  std::string text;
  std::string reason;
};

class KolvenReplayRefused : public ::testing::TestWithParam<NotATrace> {};

TEST_P(KolvenReplayRefused, IsThePortsSetUpErrorWithItsLineBeforeAnythingIsPlayed) {
  Replay r(GetParam().text);
  Session& s = *r.session;
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_EQ(s.output(), no_port);
  EXPECT_EQ(s.errors(), "kolven: COM1: replay:" + r.trace + ": " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, KolvenReplayRefused,
    ::testing::Values(
        NotATrace{"ARowThatDoesNotParse", trace_row(0, '<', "ok") + "2026-12-24T10:00:01.000000 > 41 zz\n",
                  "not a trace: line 2: \"zz\" is not a byte in hex (00 to ff)"},
        NotATrace{"AStampEarlierThanTheRowBefore",
                  trace_row(0, '<', "a") + trace_row(2'000'000, '>', "b") + trace_row(1'000'000, '<', "c"),
                  "not a trace: line 3: its time stamp is earlier than line 2's"},
        NotATrace{"SeventeenBytes",
                  trace_row(0, '<', "a") + trace_row(0, '<', "b") + "2026-12-24T10:00:00.000000 < " +
                      "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67  0123456789abcdefg\n",
                  "not a trace: line 3: a row of more than 16 bytes"},
        NotATrace{"SomeOtherText", "Hello, world\n",
                  "not a trace: line 1: not a trace row: it does not begin with a time stamp "
                  "(YYYY-MM-DDTHH:MM:SS.UUUUUU)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(KolvenReplay, AMissingTraceIsALineNotThereAndWaitWaitsForIt) {
  unset_every_port();
  TempDir dir;
  const std::string trace = dir / "later.hex";
  {
    Session s(Launch{KOLVEN_BINARY, {"replay:" + trace}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.errors(), "kolven: COM1: replay:" + trace + ": cannot open: No such file or directory\n");
  }
  Session s(Launch{KOLVEN_BINARY, {"--wait", "replay:" + trace}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(s.errors_show("kolven: COM1: waiting for replay:" + trace +
                            ": cannot open: No such file or directory; Ctrl+C ends the wait\n"))
      << s.errors();
  s.settle(300);
  EXPECT_EQ(s.output(), "") << "nothing shown while it waits";
  write_file(dir / "writing", trace_row(0, '<', "here\r\n"));
  ASSERT_EQ(::rename((dir / "writing").c_str(), trace.c_str()), 0);
  ASSERT_TRUE(s.wait_for(report + "here\r\r\n")) << s.output() << s.errors();
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
}

// Peak resident memory of a process, in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    long value = 0;
    if (key == "VmHWM:" && status >> value) return value;
  }
  return -1;
}

// A trace of `rows` rows of 16 bytes, one stamp, and what they show, byte for byte.
struct LongTrace {
  std::string text;
  std::string shown;
  explicit LongTrace(int rows) {
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < rows; ++i) {
      std::string row;
      for (int k = 0; k < 16; ++k) row += letters[static_cast<std::size_t>(i * 7 + k) % letters.size()];
      text += trace_row(0, '<', row);
      shown += row;
    }
    text += trace_row(0, '<', "<end>");
    shown += "<end>";
  }
};

// The peak RSS of kolven replaying `trace` once all of it is on the screen.
long replayed_peak_rss(const LongTrace& trace, std::string& screen) {
  Replay r(trace.text);
  Session& s = *r.session;
  if (!s.wait_for(report + trace.shown, 120)) {
    ADD_FAILURE() << "not all shown: " << s.output().size() << " bytes of " << report.size() + trace.shown.size();
    return -1;
  }
  const long peak = peak_rss_kib(s.pid());
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
  screen = s.output();
  return peak;
}

TEST(KolvenReplay, ATraceOfAnySizePlaysInBoundedMemoryEveryByteShown) {
  const LongTrace small(10);
  const LongTrace big(200'000);  // 3.2 MB of bytes, 19 MB of trace
  ASSERT_GE(big.shown.size(), 3'200'000U);
  std::string screen;
  const long small_peak = replayed_peak_rss(small, screen);
  EXPECT_EQ(screen, report + small.shown);
  const long big_peak = replayed_peak_rss(big, screen);
  EXPECT_TRUE(screen == report + big.shown) << "the screen differs from the trace's bytes";
  ASSERT_GT(small_peak, 0);
  ASSERT_GT(big_peak, 0);
  // The program's own peak (under 8 MiB in a release build: bench/) is what a short
  // trace takes; a long one adds no more than noise.
  EXPECT_LT(big_peak - small_peak, 2048) << "KiB: " << small_peak << " for 10 rows, " << big_peak << " for 200000";
}

// The keys of the round trip, each typed once the screen shows `after`, and what the
// scripted far end answers it.
struct Step {
  std::string after;
  std::string key;
  std::string answer;
};
const std::vector<Step> steps{
    {report + "\r\r\nREADY\r\r\n", "AT\r", "\r\nOK\r\n"},
    {"AT\r\r\r\nOK\r\r\n", "ATI\r", "\r\nKOLVEN-SIM 1.0\r\nOK\r\n"},
    {"1.0\r\r\nOK\r\r\n", "AT+X?\r", "\r\nERROR\r\n"},
};

// A scripted far end on the test's pty: a greeting, then an answer to each key.
void scripted_far_end(Session& s, Pty& line) {
  ASSERT_TRUE(s.wait_for(report)) << s.output() << s.errors();
  kolven::testing::write_all(line.master.get(), "\r\nREADY\r\n");
  for (const Step& step : steps) {
    ASSERT_TRUE(s.wait_for(step.after)) << s.output();
    s.type(step.key);
    std::string got;
    ASSERT_TRUE(kolven::testing::read_until(line.master.get(), got, step.key)) << got;
    std::this_thread::sleep_for(30ms);
    kolven::testing::write_all(line.master.get(), step.answer);
  }
}

// The same keys at the same moments.
void same_keys(Session& s) {
  for (const Step& step : steps) {
    ASSERT_TRUE(s.wait_for(step.after)) << s.output() << s.errors();
    s.type(step.key);
  }
}

TEST(KolvenReplay, ARecordedSessionReplaysWithTheSameScreenAndTheSameBytesEachWay) {
  unset_every_port();
  TempDir dir;
  const std::string first = dir / "recorded.hex";
  const std::string second = dir / "replayed.hex";
  std::string recorded_screen;
  {
    Pty line = Pty::open_new();
    ASSERT_FALSE(line.slave.empty());
    Session s(
        Launch{KOLVEN_BINARY, {"--log", first, "--log-format", "hex", line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
    scripted_far_end(s, line);
    ASSERT_TRUE(s.wait_for("ERROR\r\r\n")) << s.output();
    s.type(alt_x);
    ASSERT_EQ(s.wait_exit(), 0) << s.errors();
    recorded_screen = s.output();
  }
  Session s(Launch{
      KOLVEN_BINARY, {"--log", second, "--log-format", "hex", "replay:" + first}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  same_keys(s);
  ASSERT_TRUE(s.wait_for("ERROR\r\r\n")) << s.output() << s.errors();
  ASSERT_TRUE(s.errors_show("played to its end")) << s.errors();
  s.type(alt_x);
  ASSERT_EQ(s.wait_exit(), 0) << s.errors();
  EXPECT_EQ(s.output(), recorded_screen);
  const auto recorded = trace_runs(contents(first));
  const auto replayed = trace_runs(contents(second));
  ASSERT_EQ(recorded.size(), 7U) << contents(first);  // the greeting, then a key and its answer three times
  EXPECT_EQ(replayed, recorded) << contents(first) << "\n" << contents(second);
  EXPECT_EQ(s.errors(), "kolven: COM1: replay: " + first + " played to its end\n");
}

// A client of the share at `path`; empty when the connection failed.
kolven::testing::Fd join_share(const std::string& path) {
  kolven::testing::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

TEST(KolvenReplay, AShareClientGetsItsBytesAndItsKeysAreTheTracesKeys) {
  TempDir out;
  const std::string socket = out / "share";
  Replay r(trace_row(0, '<', "> ") + trace_row(0, '>', "AT\r") + trace_row(0, '<', "OK\r\n") +
               trace_row(0, '>', "ATI\r") + trace_row(0, '<', "SIM\r\n"),
           {"--share", "unix:" + socket});
  Session& s = *r.session;
  ASSERT_TRUE(s.wait_for(report + "> ")) << s.output() << s.errors();
  kolven::testing::Fd client = join_share(socket);
  ASSERT_GE(client.get(), 0) << s.errors();
  kolven::testing::write_all(client.get(), "AT\r");  // the client's keys, not through the program
  ASSERT_TRUE(s.wait_for("> OK\r\r\n")) << s.output() << s.errors();
  std::string got;
  ASSERT_TRUE(kolven::testing::read_until(client.get(), got, "OK\r\n")) << got;
  EXPECT_EQ(got, "OK\r\n") << "what the far end sent after the client joined";
  s.type("ATI\r");
  ASSERT_TRUE(s.wait_for("SIM\r\r\n")) << s.output() << s.errors();
  ASSERT_TRUE(kolven::testing::read_until(client.get(), got, "SIM\r\n")) << got;
  ASSERT_TRUE(s.errors_show("played to its end")) << s.errors();
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
  EXPECT_EQ(s.errors(), "kolven: COM1: replay: " + r.trace + " played to its end\n");
}

TEST(KolvenReplay, IsALineLikeTheOthersForTheLineLogAndPipedInput) {
  TempDir out;
  const std::string capture = out / "capture.bin";
  Replay r(at_ok_ring(), {"--log", capture, "--log-format", "line"});
  Session& s = *r.session;
  ASSERT_TRUE(s.wait_for("READY\r\r\n")) << s.output() << s.errors();
  s.type("AT\r");
  ASSERT_TRUE(s.wait_for("RING\r\r\n")) << s.output() << s.errors();
  s.type(alt_x);
  EXPECT_EQ(s.wait_exit(), 0) << s.errors();
  EXPECT_EQ(contents(capture), "\r\nREADY\r\n\r\nOK\r\nRING\r\n") << "the device's bytes, exactly";

  // printf 'AT\r' | kolven replay:at.hex > reply.txt, ended by --exit-after, a text log kept.
  const std::string text_log = out / "session.log";
  Launch launch{KOLVEN_BINARY,
                {"--exit-after", "1500", "--log", text_log, "--log-format", "text", "replay:" + r.trace},
                {"KOLVEN_LOCK_DIR=" + out.path()}};
  launch.input = kolven::testing::Input::open_pipe;
  launch.output = Output::pipe;
  Session piped(launch);
  piped.feed("AT\r");
  piped.close_input();
  EXPECT_EQ(piped.wait_exit(15), 0) << piped.errors();
  EXPECT_TRUE(piped.output().starts_with(report)) << piped.output();
  EXPECT_TRUE(piped.output().ends_with("\r\r\nOK\r\r\nRING\r\r\n"))
      << "the key may come before READY is shown: " << piped.output();
  EXPECT_EQ(piped.errors(), "kolven: COM1: replay: " + r.trace + " played to its end\n");
  const std::string text = contents(text_log);
  EXPECT_NE(text.find(" OK\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" RING\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" kolven: COM1: replay: " + r.trace + " played to its end\n"), std::string::npos) << text;
}

}  // namespace
