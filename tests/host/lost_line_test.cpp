// Where a lost serial line may come back: only where the user meant it.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "child_process.h"
#include "host_fixture.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/lines/lock_file.h"
#include "platform/host/lines/serial_line.h"
#include "platform/pc/uart.h"
#include "support/pty_reuse.h"
#include "support/tty_probe.h"

namespace host::testing {
namespace {

using kolven::testing::read_framing;

constexpr auto two_retries = FdLine::retry_interval * 2 + 500ms;
const std::string lost_eof =
    "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class LostLineTest : public HostLineTest {
 protected:
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  }

  // Polling rounds for `time`, as an idle program makes them.
  static void rounds_for(std::chrono::milliseconds time) {
    rounds_until([] { return false; }, time);
  }
  bool lost_within_patience() {
    return rounds_until([&] { return err.text().find("line lost") != std::string::npos; });
  }
  // `link` names `target` from now on, in one step, as a program that re-points it would
  // (a program of the user `owner`, when given).
  void point(const std::string& target, std::optional<uid_t> owner = std::nullopt) const {
    const std::string next = link + ".next";
    ASSERT_EQ(::symlink(target.c_str(), next.c_str()), 0) << next;
    if (owner) {
      ASSERT_EQ(::lchown(next.c_str(), *owner, static_cast<gid_t>(-1)), 0) << next;
    }
    ASSERT_EQ(::rename(next.c_str(), link.c_str()), 0) << link;
  }

  // COM1 on `link` to the far pty, set up, then lost: the pty closed, the link gone.
  void lose_linked_line() {
    ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
    ASSERT_TRUE(plug(link)) << err.text();
    program(8, 0x03);
    ASSERT_EQ(::unlink(link.c_str()), 0);
    far.master.reset();
    ASSERT_TRUE(lost_within_patience()) << err.text();
  }

  TestPty far = TestPty::open();
  std::string link = dir / "com1";
};

// The system gives a closed pty's number to the next new terminal, which may be
// another user's shell: its keys must not reach this program, nor this program's
// settings and bytes reach it.
TEST_F(LostLineTest, PseudoTerminalNamedByItsPathIsNeverReopened) {
  ASSERT_TRUE(plug(far.slave)) << err.text();
  program(8, 0x03);
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  const std::string said = "kolven: COM1: line lost: end of file; keys typed meanwhile go nowhere\nkolven: COM1: " +
                           far.slave +
                           " is not reopened: the system gives a pseudo-terminal's number to the next new terminal\n";
  EXPECT_EQ(err.text(), said);

  const kolven::testing::Pty next = kolven::testing::reuse_pty_number(far.slave);
  if (next.slave.empty())
    std::printf("note: %s was taken by another process; only the message is checked\n", far.slave.c_str());
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), said) << "said once, and no line back";
  if (next.slave.empty()) return;
  ASSERT_TRUE(write_to(next.master.get(), {'p', 'w'}));
  EXPECT_EQ(receive(2, 200ms), Bytes{}) << "keys typed on the new terminal reach this program";
  EXPECT_FALSE(read_framing(next.master.get()).raw) << "the new terminal was put in raw mode";
  struct stat st {};
  EXPECT_NE(::lstat((locks / lock_name(next.slave)).c_str(), &st), 0) << "the new terminal was locked";
}

// The link's maker removes it when its far end ends and makes it again, maybe onto
// something else: what is not the line is said once, and the line comes back when the
// link names a terminal that is free.
TEST_F(LostLineTest, LinkThatNamesWhatIsNotTheLineIsSaidOnceAndWaitedPast) {
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  ASSERT_EQ(::unlink(link.c_str()), 0);
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), lost_eof) << "a link that is gone is waited for quietly";

  point("/dev/null");
  const std::string not_a_terminal = "kolven: COM1: " + link +
                                     ": not back: /dev/null is not a terminal device; trying again every second\n";
  ASSERT_TRUE(rounds_until([&] { return err.text().find(not_a_terminal) != std::string::npos; })) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(count(err.text(), not_a_terminal), 1U) << err.text();

  TestPty busy = TestPty::open();
  const LiveChild holder([] { named("picocom"); });
  const std::string lock = locks / lock_name(busy.slave);
  std::ofstream(lock) << std::string(6, ' ') << holder.pid() << '\n';
  point(busy.slave);
  const std::string in_use = "kolven: COM1: " + link + ": not back: in use by picocom (process " +
                             std::to_string(holder.pid()) + ", lock file " + lock + "); trying again every second\n";
  ASSERT_TRUE(rounds_until([&] { return err.text().find(in_use) != std::string::npos; })) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(count(err.text(), in_use), 1U) << err.text();
  EXPECT_FALSE(read_framing(busy.master.get()).raw) << "a device held by another program is left as it was";

  ::unlink(lock.c_str());
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
  EXPECT_EQ(err.text(), lost_eof + not_a_terminal + in_use + "kolven: COM1: line back\n");
  ASSERT_TRUE(send_all({'o', 'k'}));
  EXPECT_EQ(read_from(busy.master.get(), 2), (Bytes{'o', 'k'}));
}

// The link's maker died without removing it, and what it names became another
// terminal, maybe another user's (the system gives a closed pty's number to the next
// new one; here the link names the pty through a second link, which the test points
// at a new pty): a link that was not re-pointed is not followed there.
TEST_F(LostLineTest, LinkThatWasNotRepointedIsNotFollowedToTheNextTerminal) {
  const std::string number = dir / "pts-number";  // stands for /dev/pts/N
  ASSERT_EQ(::symlink(far.slave.c_str(), number.c_str()), 0);
  ASSERT_EQ(::symlink(number.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  const TestPty next = TestPty::open();
  ASSERT_EQ(::unlink(number.c_str()), 0);
  ASSERT_EQ(::symlink(next.slave.c_str(), number.c_str()), 0);
  const std::string still = "kolven: COM1: " + link + ": not back: the link still names " + number +
                            " as when the line was opened; trying again every second\n";
  ASSERT_TRUE(rounds_until([&] { return err.text().find(still) != std::string::npos; })) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), lost_eof + still);
  ASSERT_TRUE(write_to(next.master.get(), {'p', 'w'}));
  EXPECT_EQ(receive(2, 200ms), Bytes{}) << "keys typed on the new terminal reach this program";
  EXPECT_FALSE(read_framing(next.master.get()).raw) << "the new terminal was put in raw mode";
  struct stat st {};
  EXPECT_NE(::lstat((locks / lock_name(next.slave)).c_str(), &st), 0) << "the new terminal was locked";

  point(next.slave);  // its maker points it again: now it is followed
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
}

// A link made by another user leads back only to that user's terminals: re-pointed at
// one of the user's own (here root's) or of a third user, refused, each said once.
// Another user's link and terminal need root to be made.
TEST_F(LostLineTest, LinkOfAnotherUserIsFollowedOnlyToThatUsersTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link and terminal need root to be made";
  constexpr uid_t link_owner = 65534;
  constexpr uid_t third = 4242;
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  ASSERT_EQ(::unlink(link.c_str()), 0);
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  const auto refused = [&](const TestPty& pty, uid_t owner) {
    return "kolven: COM1: " + link + ": not back: " + pty.slave + " is another user's terminal (uid " +
           std::to_string(owner) + "); trying again every second\n";
  };

  TestPty ours = TestPty::open();
  point(ours.slave, link_owner);
  ASSERT_TRUE(rounds_until([&] { return err.text().find(refused(ours, 0)) != std::string::npos; })) << err.text();
  TestPty theirs = TestPty::open();
  ASSERT_EQ(::chown(theirs.slave.c_str(), third, static_cast<gid_t>(-1)), 0);
  point(theirs.slave, link_owner);
  ASSERT_TRUE(rounds_until([&] { return err.text().find(refused(theirs, third)) != std::string::npos; })) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), lost_eof + refused(ours, 0) + refused(theirs, third)) << "each said once";
  EXPECT_FALSE(read_framing(ours.master.get()).raw) << "the user's terminal was put in raw mode";
  EXPECT_FALSE(read_framing(theirs.master.get()).raw) << "a third user's terminal was put in raw mode";
  struct stat st {};
  EXPECT_NE(::lstat((locks / lock_name(theirs.slave)).c_str(), &st), 0) << "a third user's terminal was locked";

  // The terminal handed to the link's owner: followed.
  ASSERT_EQ(::chown(theirs.slave.c_str(), link_owner, static_cast<gid_t>(-1)), 0);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
  ASSERT_TRUE(send_all({'o', 'k'}));
  EXPECT_EQ(read_from(theirs.master.get(), 2), (Bytes{'o', 'k'}));
}

// Re-pointed at the program's own terminal: refused, said once, never opened.
TEST_F(LostLineTest, LinkIsNotFollowedToTheTerminalKolvenRunsOn) {
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  ASSERT_EQ(::unlink(link.c_str()), 0);
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  point("/dev/tty");
  const std::string refused = "kolven: COM1: " + link +
                              ": not back: /dev/tty is the terminal kolven runs on; trying again every second\n";
  ASSERT_TRUE(rounds_until([&] { return err.text().find(refused) != std::string::npos; })) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), lost_eof + refused);
}

// A link pointed at a device that is no terminal (/dev/zero): said once, and neither
// locked nor opened. Its lock file held by a live process shows that it is not even
// looked for.
TEST_F(LostLineTest, LinkToADeviceThatIsNoTerminalIsNeverOpened) {
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  ASSERT_EQ(::unlink(link.c_str()), 0);
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  const LiveChild holder;
  std::ofstream(locks / lock_name("/dev/zero")) << std::string(6, ' ') << holder.pid() << '\n';
  point("/dev/zero");
  const std::string not_a_terminal = "kolven: COM1: " + link +
                                     ": not back: /dev/zero is not a terminal device; trying again every second\n";
  ASSERT_TRUE(rounds_until([&] { return err.text().find(not_a_terminal) != std::string::npos; })) << err.text();
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), lost_eof + not_a_terminal);
}

// sysfs says what a character device is; where it says nothing, the tty drivers' majors.
TEST(TerminalDevice, IsWhatSysfsOrTheMajorSays) {
  const TempDir sysfs;
  const auto plant = [&](const char* device, const char* subsystem) {
    const std::string node = sysfs / (std::string("dev/char/") + device);
    ASSERT_TRUE(std::filesystem::create_directories(node));
    ASSERT_EQ(::symlink(subsystem, (node + "/subsystem").c_str()), 0);
  };
  plant("1:5", "../../../../class/mem");
  plant("188:0", "../../../../class/tty");
  plant("250:0", "../../../../class/tty");  // a driver with a major of its own
  plant("4:64", "../../../../class/misc");  // sysfs is trusted over the major
  struct Case {
    unsigned major;
    unsigned minor;
    bool terminal;
  };
  const Case table[] = {
      {1, 5, false},  {188, 0, true},   {250, 0, true}, {4, 64, false},  {136, 3, true},
      {143, 9, true}, {4, 65, true},    {166, 0, true}, {188, 1, true},  // not in sysfs: the major
      {1, 3, false},  {10, 130, false}, {9, 0, false},  {144, 0, false},
  };
  for (const Case& c : table) {
    EXPECT_EQ(is_terminal_device(makedev(c.major, c.minor), sysfs.path()), c.terminal) << c.major << ":" << c.minor;
  }
  EXPECT_FALSE(is_terminal_device(makedev(1, 5))) << "/dev/zero, by this system's sysfs";
}

// The link named /dev/pts/5 when the line was opened.
TEST(LinkToAPty, IsFollowedOnlyOnceRepointed) {
  const LinkState before{1, 100, {1000, 1}, 1000, "/dev/pts/5", "/tmp/com1"};
  const Result<void> same = may_follow_link(before, before);
  EXPECT_EQ(same.ok() ? "" : same.reason(), "the link still names /dev/pts/5 as when the line was opened");
  EXPECT_TRUE(may_follow_link(std::nullopt, before).ok()) << "a line not opened through a link";
  // Re-pointed is any change of the link itself or of what it names.
  const std::array<std::function<void(LinkState&)>, 4> changes = {{
      [](LinkState& l) { l.dev = 2; },
      [](LinkState& l) { l.ino = 101; },
      [](LinkState& l) { l.mtime.tv_nsec = 2; },
      [](LinkState& l) { l.target = "/dev/pts/6"; },
  }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    LinkState now = before;
    changes[i](now);
    EXPECT_TRUE(may_follow_link(before, now).ok()) << "change " << i;
  }
}

// A lost line takes each byte at once and it goes nowhere: the program is not stopped
// by a key typed meanwhile, a paste is used up while the line is away, and the program
// hears of it when the line is back.
TEST_F(LostLineTest, BytesSentWhileLostGoNowhereAtOnceAndAreCounted) {
  namespace lsr = pc::uart::lsr;
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  constexpr std::uint16_t fifty_bits_per_second = 2304;
  program(fifty_bits_per_second, 0x03);  // 8N1: 200 ms a byte on a wire, none here
  ASSERT_EQ(::unlink(link.c_str()), 0);  // so that the pty's number, freed, is not followed
  far.master.reset();
  ASSERT_TRUE(lost_within_patience()) << err.text();
  auto& line = dynamic_cast<FdLine&>(pc::board().uart(0)->line());

  for (const std::uint8_t key : {'a', 'b', 'c'}) {
    ASSERT_NE(in(at(pc::uart::reg::lsr)) & lsr::thre, 0) << "the transmitter of a lost line waits for nothing";
    out(at(pc::uart::reg::thr), key);
    EXPECT_EQ(in(at(pc::uart::reg::lsr)) & (lsr::thre | lsr::temt), lsr::thre | lsr::temt)
        << "key " << key << " was not taken at once";
  }
  ASSERT_TRUE(line.deadline());
  EXPECT_GT(*line.deadline(), Clock::now() + FdLine::retry_interval / 2) << "woken for the retries only";

  TestPty again = TestPty::open();
  point(again.slave);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
  EXPECT_EQ(err.text(),
            lost_eof + "kolven: COM1: line back\nkolven: COM1: 3 bytes typed while the line was lost were not sent\n");
  ASSERT_TRUE(send_all({'o', 'k'}));
  EXPECT_EQ(read_from(again.master.get(), 2), (Bytes{'o', 'k'})) << "nothing of what went nowhere";
  rounds_for(100ms);
  EXPECT_EQ(count(err.text(), "not sent"), 1U) << "said once, and not for bytes the line took";
}

// What the keyboard says, as the start-up's hook gives it: a test sets it.
TypedKeys keyboard_now;
TypedKeys typed_now() { return keyboard_now; }

// keyboard_now is the keyboard while this lives, nothing typed at first.
class KeyboardHook {
 public:
  KeyboardHook() {
    keyboard_now = {};
    set_typed_keys(typed_now);
  }
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;
  ~KeyboardHook() { set_typed_keys(nullptr); }
};

// Keys the program has not taken yet when the line is found again were typed while it
// was lost: the line is back only once they went nowhere too, and all are counted.
TEST_F(LostLineTest, LineFoundAgainIsBackOnlyOnceTheKeysTypedMeanwhileAreUsedUp) {
  const KeyboardHook hook;
  ASSERT_NO_FATAL_FAILURE(lose_linked_line());

  keyboard_now = {true, 0, std::nullopt};  // a paste in the keyboard
  ASSERT_TRUE(send('a'));
  TestPty again = TestPty::open();
  point(again.slave);
  rounds_for(two_retries);
  EXPECT_EQ(err.text(), lost_eof) << "back while keys typed meanwhile wait";
  keyboard_now = {false, 1, std::nullopt};  // the last of them taken, in the program's hands
  rounds_for(100ms);
  EXPECT_EQ(err.text(), lost_eof) << "back while a key typed meanwhile is not sent";
  ASSERT_TRUE(send('b'));
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
  EXPECT_EQ(err.text(),
            lost_eof + "kolven: COM1: line back\nkolven: COM1: 2 bytes typed while the line was lost were not sent\n");
  keyboard_now = {false, 2, std::nullopt};  // a key typed after the return
  ASSERT_TRUE(send('z'));
  EXPECT_EQ(read_from(again.master.get(), 1), (Bytes{'z'})) << "nothing of what went nowhere";
}

// A paste still coming when the line is found again, in bursts with gaps between them
// that leave nothing waiting: the line is back only once no key has come for
// typing_quiet, and every byte of the paste is in the count.
TEST_F(LostLineTest, LineFoundAgainWhileKeysKeepComingIsBackOnlyOnceTheyStop) {
  const KeyboardHook hook;
  ASSERT_NO_FATAL_FAILURE(lose_linked_line());

  TestPty again = TestPty::open();
  point(again.slave);
  std::uint64_t keys = 0;
  const auto typing_ends = Clock::now() + two_retries;
  // A burst each 100 ms, each key taken and sent at once: nothing waits in a gap.
  const auto burst = [&] {
    keyboard_now = {false, ++keys, Clock::now()};
    EXPECT_TRUE(send('p'));
  };
  Time next_burst = Clock::now();
  rounds_until(
      [&] {
        if (Clock::now() >= next_burst) {
          burst();
          next_burst = Clock::now() + 100ms;
        }
        return Clock::now() >= typing_ends;
      },
      two_retries + patience);
  EXPECT_EQ(err.text(), lost_eof) << "back while keys kept coming";
  const Time last_key = *keyboard_now.last_came;
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; })) << err.text();
  EXPECT_GE(Clock::now() - last_key, FdLine::typing_quiet) << "back before the keyboard was quiet";
  EXPECT_EQ(err.text(), lost_eof + "kolven: COM1: line back\nkolven: COM1: " + std::to_string(keys) +
                            " bytes typed while the line was lost were not sent\n");
  keyboard_now = {false, keys + 1, Clock::now()};  // a key typed after the return
  ASSERT_TRUE(send('z'));
  EXPECT_EQ(read_from(again.master.get(), 1), (Bytes{'z'})) << "nothing of what went nowhere";
}

// What a line found again asks of the keyboard: keys still in the input or decoded are
// waiting; the count taken is of keys with a character, what the program sends.
TEST(KeyboardTypedKeys, WaitUntilTakenAndCountOnlyKeysWithACharacter) {
  std::array<int, 2> fds{-1, -1};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  const Descriptor read_end(fds[0]);
  const Descriptor write_end(fds[1]);
  Keyboard keys(read_end.get(), InputMode::poll_first, nullptr);
  EXPECT_FALSE(keys.holds_keys());
  const std::string typed = "ab\x1bx";  // a, b, Alt+X
  ASSERT_EQ(::write(write_end.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(keys.holds_keys()) << "keys not read yet are waiting";
  keys.take_input();
  std::string taken;
  while (keys.has_key()) {
    EXPECT_TRUE(keys.holds_keys());
    taken += static_cast<char>(keys.take());
  }
  EXPECT_EQ(taken, std::string("ab") + '\0' + '\x2d');
  EXPECT_EQ(keys.keys_taken(), 2U);
  EXPECT_FALSE(keys.holds_keys());
}

TEST(UnsentNote, SaysHowManyInTheRightNumber) {
  EXPECT_EQ(unsent_note(1), "1 byte typed while the line was lost was not sent");
  EXPECT_EQ(unsent_note(2), "2 bytes typed while the line was lost were not sent");
}

struct RuleCase {
  bool link;
  unsigned major;
  const char* real_path;
  ReopenRule rule;
};

TEST(ReopenRule, FollowsHowTheUserNamedTheDevice) {
  const std::array<RuleCase, 9> table = {{
      {false, 136, "/dev/pts/3", ReopenRule::never},
      {false, 143, "/dev/pts/70000", ReopenRule::never},         // the last Unix98 slave major
      {false, 136, "/srv/chroot/dev/pts/3", ReopenRule::never},  // a pty, wherever its node is
      {false, 188, "/dev/pts/4", ReopenRule::never},             // under /dev/pts/, whatever it is
      {false, 188, "/dev/usb-adapter0", ReopenRule::same_driver},
      {false, 144, "/dev/ttyX0", ReopenRule::same_driver},
      {true, 136, "/dev/pts/3", ReopenRule::as_linked},           // a link's maker re-points it
      {true, 188, "/dev/pts/3", ReopenRule::as_linked},           // resolved into /dev/pts/
      {true, 188, "/dev/usb-adapter0", ReopenRule::same_driver},  // /dev/serial/by-id/...: the adapter's other name
  }};
  for (const RuleCase& c : table) {
    EXPECT_EQ(reopen_rule(c.link, makedev(c.major, 0), c.real_path), c.rule)
        << (c.link ? "link to " : "") << c.real_path << ", major " << c.major;
  }
}

struct RefusalCase {
  ReopenRule rule;
  mode_t mode;
  unsigned major;
  std::string refused;  // empty: it may be opened
};

// What the path names now, for a line first opened on major 188 (a USB adapter).
TEST(ReopenRule, RefusesWhatIsNotTheDeviceThatWasLost) {
  const dev_t before = makedev(188, 0);
  const std::array<RefusalCase, 7> table = {{
      {ReopenRule::same_driver, S_IFCHR, 188, ""},
      {ReopenRule::same_driver, S_IFCHR, 4, "now a device of another driver (major 4, was 188)"},
      {ReopenRule::same_driver, S_IFCHR, 136, "now a device of another driver (major 136, was 188)"},
      {ReopenRule::same_driver, S_IFIFO, 0, "not a terminal device"},
      {ReopenRule::as_linked, S_IFCHR, 136, ""},
      {ReopenRule::as_linked, S_IFREG, 0, "not a terminal device"},
      {ReopenRule::never, S_IFCHR, 188, "a pseudo-terminal's path is not reopened"},
  }};
  for (const RefusalCase& c : table) {
    struct stat now {};
    now.st_mode = c.mode;
    now.st_rdev = makedev(c.major, 1);
    const Result<void> checked = may_come_back(c.rule, before, now);
    EXPECT_EQ(checked.ok() ? "" : checked.reason(), c.refused)
        << "mode 0" << std::oct << c.mode << std::dec << ", major " << c.major;
  }
}

}  // namespace
}  // namespace host::testing
