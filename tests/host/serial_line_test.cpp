// A host serial device, played by the slave of a pty that the test owns.
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "child_process.h"
#include "host_fixture.h"
#include "platform/host/loop/event_loop.h"
#include "platform/host/lines/lock_file.h"
#include "platform/host/lines/serial_line.h"
#include "support/tty_probe.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;
namespace msr = pc::uart::msr;
using kolven::testing::read_framing;
using kolven::testing::set_hupcl;
using kolven::testing::TtyFraming;

// The modem inputs expected from a device that has no modem lines of its own: CTS, DSR and DCD on,
// RI off. Tests compare it with MSR & 0xF0, so the change bits in the low half do not matter.
constexpr std::uint8_t null_modem = msr::cts | msr::dsr | msr::dcd;

// Each test gets a pty of its own. The program under test opens `far.slave` by path as its serial
// device, while the test holds `far.master` and plays whatever is at the other end of the cable.
class SerialLineTest : public HostLineTest {
 protected:
  // The pty is already open here, since `far` is a member and is built before SetUp runs. A failed
  // assertion in SetUp keeps the test body from running, so the tests need not check the path
  // again.
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
    lock_path = locks / lock_name(far.slave);
  }

  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone. A failure of any kind reads as "not there".
  bool exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // A file that cannot be opened gives an empty string, so a missing lock file shows up as a
  // failed comparison in the caller.
  std::string contents(const std::string& path) const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces what the file held. The stream is a temporary and closes at the end of the statement,
  // so the text is in the file before the next line of a test runs.
  void write_file(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }
  // The pid right-aligned in ten columns, then a newline: 1234 becomes six spaces, "1234" and
  // "\n". That is 11 characters and a terminating zero, which fits the 16 bytes even for the
  // largest 32-bit pid.
  static std::string pid_line(pid_t pid) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(pid));
    return text.data();
  }

  // Holding the master keeps the device alive; closing it is how a test makes the line go away.
  TestPty far = TestPty::open();
  std::string lock_path;
};

// The values include those a cooked terminal acts on, such as 3, 10, 13, 17 and 19, so a line that
// was not fully raw would lose or change some of them.
TEST_F(SerialLineTest, AllByteValuesCrossBothWaysInOrder) {
  ASSERT_TRUE(plug(far.slave)) << err.text();
  program(8, 0x03);
  const Bytes all = all_byte_values();

  ASSERT_TRUE(write_to(far.master.get(), all));
  EXPECT_EQ(receive(all.size()), all) << "what the far end sent, through RBR";

  ASSERT_TRUE(send_all(all));
  EXPECT_EQ(read_from(far.master.get(), all.size()), all) << "what THR sent, at the far end";
  EXPECT_EQ(err.text(), "");
}

// The backend alone: what one read brought is handed out from the line's own buffer;
// once that ran dry the host is read again only when the event loop has seen the
// descriptor ready, and until then the line asks the loop to watch it.
TEST_F(SerialLineTest, HostIsReadAgainOnlyOnceTheLoopSawItReady) {
  const Descriptor slave = far.open_slave();
  ASSERT_TRUE(slave);
  auto opened = SerialLine::open(0, far.slave);
  ASSERT_TRUE(opened.ok()) << opened.reason();
  const auto line = opened.take();
  host::event_loop().add(*line);
  const auto waiting = [&](int n) { return unread(slave.get(), n); };
  std::array<std::uint8_t, 4> room{};

  ASSERT_TRUE(write_to(far.master.get(), {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(waiting(6));
  EXPECT_EQ(line->read_wait_fd(), -1) << "not watched before it ran dry";
  EXPECT_EQ(line->receive(room), 4U) << "right after opening, the host is read at once";
  ASSERT_TRUE(write_to(far.master.get(), {7}));
  ASSERT_TRUE(waiting(1));
  EXPECT_EQ(line->receive(room), 2U) << "the rest of the first read, and no second read after a short one";
  EXPECT_EQ(line->receive(room), 0U);
  EXPECT_GE(line->read_wait_fd(), 0) << "dry: the loop watches it";
  (void)host::event_loop().poll_now(-1);
  EXPECT_EQ(line->read_wait_fd(), -1) << "seen ready";
  EXPECT_EQ(line->receive(room), 1U) << "read again once seen ready";
  EXPECT_EQ(room[0], 7);
}

// A byte the host refused is not written again at every delivery point: the line asks
// the loop to watch it for room, and writes again only once the loop has seen some.
TEST_F(SerialLineTest, RefusedByteIsWrittenAgainOnlyOnceTheLoopSawRoom) {
  auto opened = SerialLine::open(0, far.slave);
  ASSERT_TRUE(opened.ok()) << opened.reason();
  const auto line = opened.take();
  host::event_loop().add(*line);
  EXPECT_EQ(line->write_wait_fd(), -1) << "nothing refused yet";

  Bytes sent;
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    const auto byte = static_cast<std::uint8_t>(sent.size() % 251);
    if (!line->transmit(byte)) break;
    sent.push_back(byte);
  }
  ASSERT_GT(sent.size(), 0U);
  ASSERT_GE(line->write_wait_fd(), 0) << "refused: the loop watches it for room";

  EXPECT_EQ(read_from(far.master.get(), sent.size()), sent) << "the far end reads all that was taken";
  EXPECT_FALSE(line->transmit('x')) << "room now, but the loop has not seen it: no write";
  const auto seen = std::chrono::steady_clock::now() + patience;
  while (line->write_wait_fd() >= 0 && std::chrono::steady_clock::now() < seen) {
    (void)host::event_loop().poll_now(-1);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(line->write_wait_fd(), -1) << "seen writable";
  EXPECT_TRUE(line->transmit('x'));
  EXPECT_EQ(read_from(far.master.get(), 1), Bytes{'x'});
  EXPECT_EQ(err.text(), "");
}

TEST_F(SerialLineTest, DeviceIsOpenedRawWithHangUpOnCloseOff) {
  // HUPCL is switched on first, and the state checked, so that finding it off afterwards proves
  // that opening the device cleared it.
  ASSERT_TRUE(set_hupcl(far.master.get()));
  const TtyFraming before = read_framing(far.master.get());
  ASSERT_TRUE(before.ok);
  ASSERT_FALSE(before.raw) << "a new pty starts in cooked mode";
  ASSERT_TRUE(before.hupcl);
  ASSERT_TRUE(plug(far.slave)) << err.text();
  const TtyFraming after = read_framing(far.master.get());
  EXPECT_TRUE(after.raw) << "bytes would be echoed, edited or mapped";
  EXPECT_FALSE(after.hupcl) << "closing would drop DTR and RTS";
  EXPECT_TRUE(after.local) << "CLOCAL and CREAD";
}

// One row: the divisor and LCR the program sets, then what the device must show. The speed is
// 115200 divided by the divisor, so 8 gives 14400 and 48 gives 2400.
struct Programmed {
  std::uint16_t divisor;
  std::uint8_t lcr;
  unsigned speed;
  bool cstopb;
  bool parodd;
  bool cmspar;
};

// A pty forces 8 data bits and no parity enable, so only these reach it; the table
// test of the mapping covers the rest.
TEST_F(SerialLineTest, SpeedStopBitsAndParityReachTheDevice) {
  ASSERT_TRUE(plug(far.slave)) << err.text();
  // In LCR, 0x04 is the second stop bit, 0x08 parity, 0x10 even and 0x20 stick. Thus 0x2B is stick
  // without even, which is mark (PARODD with CMSPAR), and 0x3B adds even, which is space (CMSPAR
  // alone).
  const std::array<Programmed, 6> table = {{
      {8, 0x03, 14400, false, false, false},  // 14400 8N1: no B constant for it
      {12, 0x07, 9600, true, false, false},   // 9600 8N2
      {48, 0x0B, 2400, false, true, false},   // 2400 8O1
      {48, 0x1B, 2400, false, false, false},  // 2400 8E1
      {48, 0x2B, 2400, false, true, true},    // 2400, stick parity 1 (mark)
      {48, 0x3B, 2400, false, false, true},   // 2400, stick parity 0 (space)
  }};
  // The rows share one open line, so each must also clear what the row before it set: CSTOPB from
  // 8N2 has to be gone at 8O1.
  for (const Programmed& p : table) {
    program(p.divisor, p.lcr);
    const TtyFraming got = read_framing(far.master.get());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.speed, p.speed) << "divisor " << p.divisor;
    EXPECT_EQ(got.cstopb, p.cstopb) << "LCR 0x" << std::hex << unsigned{p.lcr};
    EXPECT_EQ(got.parodd, p.parodd) << "LCR 0x" << std::hex << unsigned{p.lcr};
    EXPECT_EQ(got.cmspar, p.cmspar) << "LCR 0x" << std::hex << unsigned{p.lcr};
  }
  program(0, 0x03);
  EXPECT_EQ(read_framing(far.master.get()).speed, 2400U) << "divisor 0 keeps the speed";
  EXPECT_EQ(err.text(), "");
}

TEST_F(SerialLineTest, PtyAsDeviceShowsNullModemLinesInMsr) {
  ASSERT_TRUE(plug(far.slave)) << err.text();
  out(at(reg::mcr), 0x03);  // DTR, RTS: the pty refuses them, quietly
  look_at_host();
  EXPECT_EQ(in(at(reg::msr)) & 0xF0, null_modem);
  EXPECT_EQ(err.text(), "");
}

// This process stays alive after the detach, so the file must be removed by closing the line and
// not by a later clean-up of stale locks.
TEST_F(SerialLineTest, LockFileHoldsThePidAndGoesWhenTheBoardDetaches) {
  ASSERT_TRUE(plug(far.slave)) << err.text();
  EXPECT_EQ(contents(lock_path), pid_line(::getpid())) << lock_path;
  pc::board().detach_all();
  EXPECT_FALSE(exists(lock_path)) << lock_path << " is still there";
}

TEST_F(SerialLineTest, LockOfALiveProcessRefusesThePortNamingItsPidAndCommand) {
  const LiveChild holder([] { named("picocom"); });
  write_file(lock_path, pid_line(holder.pid()));
  EXPECT_FALSE(plug(far.slave)) << "the address reads as no UART";
  EXPECT_EQ(err.text(), "kolven: COM1: " + far.slave + ": in use by picocom (process " + std::to_string(holder.pid()) +
                            ", lock file " + lock_path + ")\n");
  EXPECT_EQ(contents(lock_path), pid_line(holder.pid())) << "the holder's lock is left alone";
}

TEST_F(SerialLineTest, StaleLockIsTakenOver) {
  write_file(lock_path, pid_line(gone_pid()));
  ASSERT_TRUE(plug(far.slave)) << err.text();
  EXPECT_EQ(contents(lock_path), pid_line(::getpid()));
  EXPECT_EQ(err.text(), "");
}

// The holder is found in /proc/locks by the device node's file system and inode.
TEST_F(SerialLineTest, FlockOfAnotherProcessRefusesThePortNamingItsPidAndCommand) {
  const LiveChild holder([&] {
    named("minicom");
    const int fd = ::open(far.slave.c_str(), O_RDWR | O_NOCTTY);
    ::flock(fd, LOCK_EX);
  });
  EXPECT_FALSE(plug(far.slave));
  EXPECT_EQ(err.text(), "kolven: COM1: " + far.slave + ": in use by minicom (process " + std::to_string(holder.pid()) +
                            ", flock on the device)\n");
  EXPECT_FALSE(exists(lock_path)) << "a refused port leaves no lock file";
}

// Without a lock, another reader takes some of what arrives: said once, naming it; the
// line is opened all the same. A process that has another device open is not named.
TEST_F(SerialLineTest, AnotherProcessWithTheDeviceOpenIsSaidOnce) {
  TestPty other = TestPty::open();
  const LiveChild elsewhere([&] { (void)::open(other.slave.c_str(), O_RDWR | O_NOCTTY); });
  const LiveChild reader([&] {
    named("cat");
    ::close(far.master.get());  // the test's, not cat's: with it cat would be the pty's far end
    (void)::open(far.slave.c_str(), O_RDONLY | O_NOCTTY);
  });
  ASSERT_TRUE(plug(far.slave)) << err.text();
  EXPECT_EQ(err.text(), "kolven: COM1: " + far.slave + " is also open in process " + std::to_string(reader.pid()) +
                            " (cat): each byte goes to one of you\n");
  ASSERT_TRUE(write_to(far.master.get(), {'a'}));
  look_at_host();
  EXPECT_EQ(err.text().find("also open", err.text().find("also open") + 1), std::string::npos) << "said once";
}

// Ctrl+C ends through exit(), whose start-up step detaches the board.
TEST_F(SerialLineTest, LostLineComesBackWithItsSettingsWhenTheLinkPointsAtANewDevice) {
  const std::string link = dir / "com1";
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug(link)) << err.text();
  program(8, 0x07);  // 14400 8N2
  out(at(reg::mcr), 0x03);
  look_at_host();
  EXPECT_EQ(in(at(reg::msr)) & 0xF0, null_modem);

  // Its maker removes the link with the far end: the pty number that is freed may go to
  // any new terminal meanwhile, and must not be reached through a link left behind.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  far.master.reset();
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line lost") != std::string::npos; }))
      << "no line lost after the far end closed: " << err.text();
  const std::string lost =
      "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n";
  EXPECT_EQ(err.text(), lost);
  EXPECT_EQ(in(at(reg::msr)) & 0xF0, 0) << "no modem lines on a lost line";
  out(at(reg::thr), 'x');  // shifted out into nothing

  TestPty again = TestPty::open();
  // The new link is made under another name and renamed into place. A rename is atomic, so the
  // search running every second finds either no link or a complete one.
  const std::string next = dir / "com1.next";
  ASSERT_EQ(::symlink(again.slave.c_str(), next.c_str()), 0);
  ASSERT_EQ(::rename(next.c_str(), link.c_str()), 0);
  ASSERT_TRUE(rounds_until([&] { return err.text().find("line back") != std::string::npos; }))
      << "no line back: " << err.text();
  EXPECT_EQ(err.text(),
            lost + "kolven: COM1: line back\nkolven: COM1: 1 byte typed while the line was lost was not sent\n");

  // program() was called only before the loss, and this pty is new, so 14400 and two stop bits can
  // only come from settings the program kept.
  const TtyFraming settings = read_framing(again.master.get());
  EXPECT_EQ(settings.speed, 14400U) << "the speed is applied again";
  EXPECT_TRUE(settings.cstopb) << "the framing is applied again";
  look_at_host();
  EXPECT_EQ(in(at(reg::msr)) & 0xF0, null_modem);
  ASSERT_TRUE(send_all({'o', 'k'}));
  EXPECT_EQ(read_from(again.master.get(), 2), (Bytes{'o', 'k'})) << "and not the byte that went nowhere";
  ASSERT_TRUE(write_to(again.master.get(), {'h', 'i'}));
  EXPECT_EQ(receive(2), (Bytes{'h', 'i'}));
  // The lock is named after the device the link leads to, not after "com1".
  EXPECT_TRUE(exists(locks / lock_name(again.slave))) << "the new device is locked";
}

}  // namespace
}  // namespace host::testing
