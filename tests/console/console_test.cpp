// The console and process services as the kolven program meets them: the probe runs as
// the session of a pseudo-terminal that the test holds.
#include <gtest/gtest.h>

#include <termios.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/probe_run.h"

namespace {

using namespace std::chrono_literals;
using console_test::hex;
using console_test::Input;
using console_test::Output;
using console_test::ProbeRun;

// The probe prints "ready\n" and the console sends the line feed as CR LF, so the marker ends in
// both. Tests wait for it before they type or send a signal, and output_after(ready) leaves only
// what came after it.
const std::string ready = "ready\r\n";

// Typed bytes, in writes with pauses between them, and what getch() gives.
struct TypedCase {
  const char* name;
  std::vector<std::string> writes;
  // Slept after each write, the last one included.
  std::chrono::milliseconds pause;
  // Its length is also the number of key bytes the probe is told to read.
  std::string expected;
};

// googletest finds this overload by argument type and prints the case name in failures; without it
// the struct would show as a dump of raw bytes.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedKeys : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedKeys, ComeFromGetchAsPcKeyBytes) {
  const TypedCase& c = GetParam();
  // The probe exits by itself after this many getch() bytes. An extended key counts as two, 0 and
  // then its code, so AltX asks for 2. If too few come, the probe goes on waiting and the exit
  // check below is what fails.
  ProbeRun probe({"keys", std::to_string(c.expected.size())});
  ASSERT_TRUE(probe.wait_for(ready)) << probe.output();
  for (const std::string& w : c.writes) {
    probe.type(w);
    std::this_thread::sleep_for(c.pause);
  }
  EXPECT_EQ(probe.wait_exit(), 0) << "the probe did not get " << c.expected.size() << " key bytes";
  EXPECT_EQ(probe.output_after(ready), hex(c.expected));
}

// The braces build the string from single characters, so the leading NUL is kept; a plain literal
// would end at it. The cast is needed because 0xFF does not fit a signed char inside braces. This
// must stand before typed_cases, which uses it while being initialised.
const std::string unknown_key = std::string{'\0', static_cast<char>(0xFF)};
// The split case sends ESC [ 1 ; and 5 ms later 5 A, which must still join into Ctrl+Up, 0 and 8D.
// Its pause has to stay well below the decoder's escape delay. CutShortSequence has nothing after
// it, so only a time-out can turn it into the unknown key.
const TypedCase typed_cases[] = {
    {"AltX", {"\x1bx"}, 0ms, std::string{'\0', 0x2D}},
    {"Minus", {"-"}, 0ms, "-"},
    {"F1", {"\x1bOP"}, 0ms, std::string{'\0', 0x3B}},
    {"LoneEscape", {"\x1b"}, 0ms, "\x1b"},
    {"SequenceSplitAcrossTwoWrites", {"\x1b[1;", "5A"}, 5ms, std::string{'\0', static_cast<char>(0x8D)}},
    {"UnknownSequenceThenKey", {"\x1b[99~z"}, 0ms, unknown_key + "z"},
    {"CutShortSequence", {"\x1b[1;"}, 0ms, unknown_key},
    {"BackspaceAndEnter", {"\x7f\r"}, 0ms, "\x08\r"},
};
INSTANTIATE_TEST_SUITE_P(Pty, TypedKeys, ::testing::ValuesIn(typed_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// NUL (Ctrl+@) is the one byte that comes as an extended key, 0 then 03.
TEST(Keyboard, EveryOtherByteTypedAloneComesBackUnchanged) {
  std::string bytes;
  for (int b = 0x00; b <= 0xFF; ++b) {
    // ESC would wait for the rest of a sequence, DEL arrives as 08, and 03 and 1C would end the
    // probe by a signal. That leaves 252 bytes to type and 253 key bytes to read.
    if (b == 0x1B || b == 0x7F || b == 0x03 || b == 0x1C) continue;  // ESC, DEL, the signal keys
    bytes.push_back(static_cast<char>(b));
  }
  ProbeRun probe({"keys", std::to_string(bytes.size() + 1)});  // NUL gives two
  ASSERT_TRUE(probe.wait_for(ready));
  std::string expected = ready;
  for (const char b : bytes) {
    probe.type(std::string(1, b));
    expected += hex(b == '\0' ? std::string{'\0', 0x03} : std::string(1, b));
    // Waiting for each byte's hex before typing the next keeps neighbours from being read
    // together, and stops the test at the first byte that is lost or changed. The expected text
    // grows from the ready line on, so earlier keys are checked again each time.
    ASSERT_TRUE(probe.wait_for(expected, 5))
        << "after typing " << hex(std::string(1, b)) << " came " << probe.output_after(ready);
  }
  EXPECT_EQ(probe.wait_exit(), 0);
}

TEST(Keyboard, RawModeForTheRunKeepsTheSignalKeys) {
  ProbeRun probe({"keys", "1"});
  ASSERT_TRUE(probe.wait_for(ready));
  // Read while the probe still waits for its one key: after the "k" below it exits and raw mode is
  // gone.
  const termios t = probe.settings();
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0U) << "no echo, no line editing";
  EXPECT_NE(t.c_lflag & ISIG, 0U) << "Ctrl+C and Ctrl+\\ still raise signals";
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0U) << "no CR-to-NL, no XON/XOFF";
  // ISIG turns on the interrupt, quit and suspend keys together, so suspend has to be disabled by
  // its own character. That is also why 1A can come back as an ordinary byte in the test above.
  EXPECT_EQ(t.c_cc[VSUSP], _POSIX_VDISABLE) << "no suspend key";
  // With OPOST and ONLCR on, the CR LF that the console writes itself would reach the screen as CR
  // CR LF.
  EXPECT_EQ(t.c_oflag & OPOST, 0U) << "the terminal's output translation is off";
  probe.type("k");
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_TRUE(console_test::same_settings(probe.settings(), probe.settings_before()))
      << "the settings are put back at exit";
}

TEST(Keyboard, AnswerToACursorQueryComesBackAsBytes) {
  // The answer typed below, ESC [ 2 4 ; 8 0 R, is 8 bytes long, and each must come through getch()
  // on its own. Decoded as a key it would give fewer, and the probe would not exit.
  ProbeRun probe({"keys", "8", "query"});
  ASSERT_TRUE(probe.wait_for("\x1b[6n")) << "the query went out";
  ASSERT_TRUE(probe.wait_for(ready));
  probe.type("\x1b[24;80R");
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.output_after(ready), hex("\x1b[24;80R"));
}

TEST(Keyboard, SameBytesWithoutAQueryAreAKey) {
  ProbeRun probe({"keys", "2"});
  ASSERT_TRUE(probe.wait_for(ready));
  // A cursor report for row 1, column 2 has exactly the form of Shift+F3: 2 is the Shift modifier
  // and R the final letter of F3. Only an outstanding query tells them apart, and here none was
  // sent.
  probe.type("\x1b[1;2R");
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.output_after(ready), hex(std::string{'\0', 0x56})) << "Shift+F3";
}

TEST(TextOutput, PrintfAndCoutKeepCallOrderAndLineFeedsBecomeCrLf) {
  ProbeRun probe({"order"});
  EXPECT_EQ(probe.wait_exit(), 0);
  // The probe alternates printf and cout: "c" from cout, "a" from printf, "b" from cout, "c\n"
  // from printf, which must join as "cabc". The lone '\n' becomes CR LF and the lone '\r' stays as
  // it is. "at exit" is never flushed by the probe, so it shows that the exit itself writes what
  // is left.
  EXPECT_EQ(probe.output(), "report line 1\r\nreport line 2\r\ncabc\r\n\r\n\rtail\r\nat exit");
}

TEST(TextOutput, SameBytesThroughAPipe) {
  // A pipe has no terminal driver to translate line feeds, so the CRs found here must come from
  // the program.
  ProbeRun probe({"order"}, Input::terminal, Output::pipe);
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.output(), "report line 1\r\nreport line 2\r\ncabc\r\n\r\n\rtail\r\nat exit");
}

struct ExitCase {
  int status;
  // The system keeps only the low 8 bits of an exit status, so -1 is seen as 255.
  int expected;
};

inline void PrintTo(const ExitCase& c, std::ostream* os) { *os << "exit(" << c.status << ")"; }

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, HandlersRunLastFirstThenTheBufferedOutput) {
  ProbeRun probe({"exit", std::to_string(GetParam().status)});
  EXPECT_EQ(probe.wait_exit(), GetParam().expected);
  // atexit handlers run in reverse order of registration, so B comes before A. Both use write()
  // directly, while "buffered\n then" goes through printf: the finished line is out before the
  // handlers, and the tail " then" only after them.
  EXPECT_EQ(probe.output(), "buffered\r\nBA then");
}

INSTANTIATE_TEST_SUITE_P(Process, ExitStatus, ::testing::Values(ExitCase{1, 1}, ExitCase{-1, 255}, ExitCase{0, 0}),
                         [](const auto& p) {
                           const int status = p.param.status;
                           // Test names may hold no minus sign, so -1 becomes ExitMinus1.
                           return (status < 0 ? "ExitMinus" : "Exit") + std::to_string(std::abs(status));
                         });

// A signal while the key-test loop runs: the exit handlers run, one line names the
// signal, the status says which, and the terminal is as it was before the start.
struct SignalCase {
  const char* name;
  int signal;  // sent with kill(); 0: Ctrl+C typed
  // 128 plus the signal number, except for SIGINT and SIGQUIT, which end with 255.
  int status;
  const char* line;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EndingSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndingSignals, EndThroughExitAndPutTheTerminalBack) {
  const SignalCase& c = GetParam();
  ProbeRun probe({"wait"});
  ASSERT_TRUE(probe.wait_for(ready));
  if (c.signal == 0) {
    // The terminal driver turns this byte into SIGINT, so this case depends on ISIG staying on in
    // raw mode. The others are sent straight to the process.
    probe.type("\x03");
  } else {
    kill(probe.pid(), c.signal);
  }
  EXPECT_EQ(probe.wait_exit(), c.status);
  const std::string errors = probe.errors();
  EXPECT_NE(errors.find(c.line), std::string::npos) << "standard error: " << errors;
  EXPECT_NE(errors.find("exit handler ran"), std::string::npos) << "standard error: " << errors;
  EXPECT_TRUE(console_test::same_settings(probe.settings(), probe.settings_before()))
      << "the terminal settings are as before the start";
}

// SIGTERM is 15, so its status is 143. For the second real-time signal, 129 + SIGRTMIN is 128 plus
// the signal number SIGRTMIN + 1; the message names it by its offset from SIGRTMIN, because that
// base is not a fixed number.
const SignalCase signal_cases[] = {
    {"CtrlC", 0, 255, "kolven: interrupted (SIGINT)\n"},
    {"CtrlBackslash", SIGQUIT, 255, "kolven: interrupted (SIGQUIT)\n"},
    {"Sigterm", SIGTERM, 128 + SIGTERM, "kolven: terminated (SIGTERM)\n"},
    {"Sighup", SIGHUP, 128 + SIGHUP, "kolven: hung up (SIGHUP)\n"},
    {"Sigusr1", SIGUSR1, 128 + SIGUSR1, "kolven: user signal 1 (SIGUSR1)\n"},
    {"Sigusr2", SIGUSR2, 128 + SIGUSR2, "kolven: user signal 2 (SIGUSR2)\n"},
    {"Sigalrm", SIGALRM, 128 + SIGALRM, "kolven: alarm clock (SIGALRM)\n"},
    {"Sigvtalrm", SIGVTALRM, 128 + SIGVTALRM, "kolven: virtual timer expired (SIGVTALRM)\n"},
    {"Sigprof", SIGPROF, 128 + SIGPROF, "kolven: profiling timer expired (SIGPROF)\n"},
    {"Sigxcpu", SIGXCPU, 128 + SIGXCPU, "kolven: CPU time limit exceeded (SIGXCPU)\n"},
    {"Sigxfsz", SIGXFSZ, 128 + SIGXFSZ, "kolven: file size limit exceeded (SIGXFSZ)\n"},
    {"Sigio", SIGIO, 128 + SIGIO, "kolven: I/O possible (SIGIO)\n"},
    {"Sigpwr", SIGPWR, 128 + SIGPWR, "kolven: power failure (SIGPWR)\n"},
    {"Sigsys", SIGSYS, 128 + SIGSYS, "kolven: bad system call (SIGSYS)\n"},
    {"Sigtrap", SIGTRAP, 128 + SIGTRAP, "kolven: trace/breakpoint trap (SIGTRAP)\n"},
    {"Sigstkflt", SIGSTKFLT, 128 + SIGSTKFLT, "kolven: stack fault (SIGSTKFLT)\n"},
    {"Sigrtmin", SIGRTMIN, 128 + SIGRTMIN, "kolven: real-time signal (SIGRTMIN)\n"},
    {"SigrtminPlus1", SIGRTMIN + 1, 129 + SIGRTMIN, "kolven: real-time signal (SIGRTMIN+1)\n"},
};
INSTANTIATE_TEST_SUITE_P(Process, EndingSignals, ::testing::ValuesIn(signal_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// No interrupt is delivered between disable() and enable(), the keyboard's included:
// Ctrl+C pressed then takes effect at enable(), not before, and ends as ever.
TEST(Process, CtrlCWhileInterruptsAreDisabledTakesEffectAtEnable) {
  ProbeRun probe({"masked"});
  EXPECT_EQ(probe.wait_exit(), 255);
  EXPECT_NE(probe.output().find("between"), std::string::npos) << "ended before enable(): " << probe.output();
  EXPECT_EQ(probe.output().find("after"), std::string::npos) << "went on past enable(): " << probe.output();
  const std::string errors = probe.errors();
  EXPECT_NE(errors.find("kolven: interrupted (SIGINT)\n"), std::string::npos) << "standard error: " << errors;
  EXPECT_NE(errors.find("exit handler ran"), std::string::npos) << "standard error: " << errors;
}

// The handlers are in place before the terminal goes raw: a signal at that very moment
// (the probe raises it from inside the call that sets raw mode) still ends cleanly.
TEST(Process, SignalTheMomentTheTerminalGoesRawStillPutsItBack) {
  // The probe's wrapped tcsetattr raises the signal once, right after the real call has made the
  // terminal raw. There is no wait for the ready line, because the process may end before it
  // prints it.
  ProbeRun probe({"wait"}, Input::terminal, Output::terminal, {"PROBE_SIGNAL_AT_RAW=" + std::to_string(SIGTERM)});
  EXPECT_EQ(probe.wait_exit(), 128 + SIGTERM);
  EXPECT_NE(probe.errors().find("kolven: terminated (SIGTERM)\n"), std::string::npos) << probe.errors();
  EXPECT_TRUE(console_test::same_settings(probe.settings(), probe.settings_before()));
}

TEST(Process, RawModeComesBackAfterTheProcessIsStoppedAndContinued) {
  ProbeRun probe({"wait"});
  ASSERT_TRUE(probe.wait_for(ready));
  const termios raw = probe.settings();
  // If the terminal were not raw here, the snapshot would equal the cooked settings and the
  // comparison after SIGCONT would prove nothing.
  ASSERT_EQ(raw.c_lflag & ICANON, 0U);
  // SIGSTOP cannot be caught, so the probe gets no chance to put the settings back before it
  // stops.
  kill(probe.pid(), SIGSTOP);
  // Meanwhile a shell puts its own settings on the terminal.
  const termios cooked = probe.settings_before();
  ASSERT_EQ(tcsetattr(probe.console_fd(), TCSANOW, &cooked), 0);
  kill(probe.pid(), SIGCONT);
  bool back = false;
  // kill() returns before the probe has handled SIGCONT, so the settings are polled, for about 2 s
  // at most (200 times 10 ms).
  for (int i = 0; i < 200 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    back = console_test::same_settings(probe.settings(), raw);
  }
  EXPECT_TRUE(back) << "raw mode is set again on SIGCONT";
  probe.type("\x03");
  EXPECT_EQ(probe.wait_exit(), 255);
  EXPECT_TRUE(console_test::same_settings(probe.settings(), probe.settings_before()))
      << "and the settings found at the start are still the ones put back";
}

TEST(Process, ClosedOutputPipeEndsThroughExit) {
  // Nobody reads the pipe, so a write to it raises SIGPIPE. The probe's own ready line goes to
  // standard error in this mode, and the test does not wait for it.
  ProbeRun probe({"pipe"}, Input::terminal, Output::closed_pipe);
  EXPECT_EQ(probe.wait_exit(), 128 + SIGPIPE);
  const std::string errors = probe.errors();
  EXPECT_NE(errors.find("kolven: output closed (SIGPIPE)\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("exit handler ran"), std::string::npos) << errors;
  EXPECT_TRUE(console_test::same_settings(probe.settings(), probe.settings_before()));
}

TEST(Process, ProcessorExceptionWritesTheDeferredOutputPutsTheTerminalBackAndEndsWith255) {
  ProbeRun probe({"fault"});
  ASSERT_TRUE(probe.wait_for(ready));
  // The probe holds back its fault until this key, so the ready line is already on the screen. It
  // then prints "deferred\n" without a flush before raising SIGSEGV.
  probe.type("k");
  EXPECT_EQ(probe.wait_exit(), 255);
  EXPECT_EQ(probe.output_after(ready), "deferred\r\n") << "what the console held back is on the screen";
  EXPECT_NE(probe.errors().find("kolven: processor exception (SIGSEGV)"), std::string::npos) << probe.errors();
  EXPECT_TRUE(console_test::same_settings(probe.settings(), probe.settings_before()));
}

// A screen that takes nothing (a full disk): said once on standard error, the rest is
// dropped quietly and the program goes on to its normal end.
TEST(TextOutput, OutputThatCannotBeWrittenIsSaidOnce) {
  // The argument after the script becomes $0, here the probe's path. exec replaces the shell with
  // the probe, so the exit status is the probe's own. Every write to /dev/full fails with "No
  // space left on device".
  kolven::testing::Session probe(
      kolven::testing::Launch{"/bin/sh", {"-c", R"(exec "$0" order > /dev/full)", CONSOLE_PROBE}, {"KOLVEN_COM1="}});
  EXPECT_EQ(probe.wait_exit(), 0);
  const std::string errors = probe.errors();
  const std::string said = "kolven: standard output: cannot write: No space left on device\n";
  EXPECT_EQ(errors, said) << "once, and nothing else";
}

// Two seconds of key tests with no terminal, ended by an alarm: the keys the input had,
// then nothing, and next to no CPU time. The idle wait has no time-out: the signal ends it.
struct IdleCase {
  const char* name;
  Input input;
  const char* fed;  // into an open pipe; nullptr leaves it open and empty
  // Closes the writing end after the bytes, so that the probe reads them and then meets the end of
  // input.
  bool close_after;
  int keys;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleInput : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleInput, GivesNoKeysAndCostsNoCpu) {
  const IdleCase& c = GetParam();
  ProbeRun probe({"idle"}, c.input, Output::pipe);
  if (c.fed != nullptr) probe.feed(c.fed);
  if (c.close_after) probe.close_input();
  // The probe's alarm(2) ends the loop, and its exit handler prints the report read below. The
  // limit given here has to leave room for those two seconds.
  ASSERT_EQ(probe.wait_exit(20), 128 + SIGALRM);
  int keys = -1;
  int cpu_ms = -1;
  ASSERT_EQ(std::sscanf(probe.output().c_str(), "keys=%d cpu_ms=%d", &keys, &cpu_ms), 2) << probe.output();
  EXPECT_EQ(keys, c.keys);
  // A loop that spins would use close to 2000 ms.
  EXPECT_LT(cpu_ms, 100) << "milliseconds of CPU over 2 s of key tests";
}

// At end of file a descriptor stays readable for good, so a wait that went on watching it would
// return at once every time. The open empty pipe is the opposite case, never readable. The last
// case has both: three keys, then the end.
const IdleCase idle_cases[] = {
    {"EndOfFile", Input::null_device, nullptr, false, 0},
    {"ClosedDescriptor", Input::closed, nullptr, false, 0},
    {"OpenEmptyPipe", Input::open_pipe, nullptr, false, 0},
    {"PipeBytesThenEnd", Input::open_pipe, "ab\r", true, 3},
};
INSTANTIATE_TEST_SUITE_P(Keyboard, IdleInput, ::testing::ValuesIn(idle_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
