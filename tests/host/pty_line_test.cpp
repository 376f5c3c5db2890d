// pty and pty:LINK: a new pseudo-terminal whose slave another program opens.
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <regex>
#include <thread>

#include "host_fixture.h"
#include "platform/host/lines/fd_line.h"
#include "platform/host/lines/pty_line.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;
namespace msr = pc::uart::msr;

constexpr std::uint8_t null_modem = msr::cts | msr::dsr | msr::dcd;

class PtyLineTest : public HostLineTest {
 protected:
  bool exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // The far end opens the slave through LINK, as another program would.
  Descriptor open_far_end() const {
    return Descriptor(::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  // The modem lines as a read of MSR finds them.
  std::uint8_t modem_lines() {
    look_at_host();
    return in(at(reg::msr)) & 0xF0;
  }

  std::string link = dir / "com1";
};

TEST_F(PtyLineTest, PathIsAnnouncedOnStandardError) {
  ASSERT_TRUE(plug("pty")) << err.text();
  const std::string text = err.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("kolven: COM1 is (/dev/pts/[0-9]+)\n"))) << text;
  EXPECT_TRUE(exists(m[1].str()));
}

TEST_F(PtyLineTest, LinkIsNamedAfterThePathAsGiven) {
  ASSERT_TRUE(plug("pty:" + link)) << err.text();
  const std::string text = err.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("kolven: COM1 is (/dev/pts/[0-9]+) \\(link (.*)\\)\n"))) << text;
  EXPECT_EQ(m[2].str(), link);
}

TEST_F(PtyLineTest, AnotherProgramOpensTheLinkAndBytesCrossBothWays) {
  ASSERT_TRUE(plug("pty:" + link)) << err.text();
  EXPECT_EQ(modem_lines(), 0) << "nobody on the far end yet";
  const Descriptor far = open_far_end();
  ASSERT_TRUE(far) << link << ": " << std::strerror(errno);
  EXPECT_EQ(modem_lines(), null_modem) << "the far end is there";

  const Bytes all = all_byte_values();
  ASSERT_TRUE(write_to(far.get(), all));
  EXPECT_EQ(receive(all.size()), all);
  ASSERT_TRUE(send_all(all));
  EXPECT_EQ(read_from(far.get(), all.size()), all);
  EXPECT_EQ(err.text().find("line lost"), std::string::npos) << err.text();
}

TEST_F(PtyLineTest, FarEndClosingAndOpeningAgainKeepsTheLine) {
  ASSERT_TRUE(plug("pty:" + link)) << err.text();
  Descriptor far = open_far_end();
  ASSERT_TRUE(far);
  ASSERT_TRUE(write_to(far.get(), {'a'}));
  EXPECT_EQ(receive(1), Bytes{'a'});

  far.reset();
  EXPECT_EQ(modem_lines(), 0) << "CTS, DSR and DCD drop with the far end";
  EXPECT_EQ(receive(1, std::chrono::milliseconds(50)), Bytes{});
  ASSERT_TRUE(send_all({'?'})) << "with nobody there the bytes go nowhere, the transmitter does not stall";

  far = open_far_end();
  ASSERT_TRUE(far);
  EXPECT_EQ(modem_lines(), null_modem);
  EXPECT_EQ(read_from(far.get(), 1, std::chrono::milliseconds(50)), Bytes{}) << "nothing left over for the new far end";
  ASSERT_TRUE(send_all({'b'}));
  EXPECT_EQ(read_from(far.get(), 1), Bytes{'b'});
  ASSERT_TRUE(write_to(far.get(), {'c'}));
  EXPECT_EQ(receive(1), Bytes{'c'});
  EXPECT_EQ(err.text().find("line lost"), std::string::npos) << err.text();
}

TEST_F(PtyLineTest, LinkIsGoneWhenTheBoardDetaches) {
  ASSERT_TRUE(plug("pty:" + link)) << err.text();
  ASSERT_TRUE(exists(link));
  pc::board().detach_all();
  EXPECT_FALSE(exists(link)) << link << " is still there";
}

// Ctrl+C ends through exit(), whose start-up step detaches the board.
TEST_F(PtyLineTest, ExistingLinkOfSomeoneElseIsRefusedAndLeftAlone) {
  const std::string target = dir / "theirs";
  std::ofstream(target) << "x";
  for (const bool as_link : {false, true}) {
    if (as_link) ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    else std::ofstream(link) << "a file";
    pc::board().reset();
    EXPECT_FALSE(plug("pty:" + link));
    EXPECT_NE(err.text().find("kolven: COM1: pty:" + link + ": " + link +
                              " exists and is not a link left by an earlier run\n"),
              std::string::npos)
        << err.text();
    EXPECT_TRUE(exists(link)) << "left alone";
    ::unlink(link.c_str());
  }
}

// Left by a run that was killed: the pty it named is gone.
TEST_F(PtyLineTest, StaleLinkToAPtyThatIsGoneIsReplaced) {
  const std::string gone = "/dev/pts/1000000";
  ASSERT_FALSE(exists(gone));
  ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plug("pty:" + link)) << "over a link to " << gone << ": " << err.text();
  const Descriptor far = open_far_end();
  ASSERT_TRUE(far) << "the link points at the new pty";
  ASSERT_TRUE(send_all({'n'}));
  EXPECT_EQ(read_from(far.get(), 1), Bytes{'n'});
  pc::board().detach_all();
  EXPECT_FALSE(exists(link));
}

// Left by a run that was killed, whose pty number the new pty got: a link to the pty
// being linked is replaced, one to any other pty that exists is not (it may be
// another program's). Which number a new pty gets is the system's choice, so the
// link is made directly onto ptys of the test's own.
TEST_F(PtyLineTest, StaleLinkIsReplacedOnlyWhenItNamesThePtyBeingLinked) {
  const TestPty ours = TestPty::open();
  const TestPty theirs = TestPty::open();
  ASSERT_FALSE(ours.slave.empty() || theirs.slave.empty());
  ASSERT_EQ(::symlink(theirs.slave.c_str(), link.c_str()), 0);
  auto refused = make_pty_link(link, ours.slave);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.reason(), link + " exists and is not a link left by an earlier run");

  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(ours.slave.c_str(), link.c_str()), 0);
  {
    auto made = make_pty_link(link, ours.slave);
    ASSERT_TRUE(made.ok()) << made.reason();
    std::array<char, 256> target{};
    ASSERT_GT(::readlink(link.c_str(), target.data(), target.size() - 1), 0);
    EXPECT_EQ(std::string(target.data()), ours.slave);
  }
  EXPECT_FALSE(exists(link)) << "removed with the MadePath";
}

}  // namespace
}  // namespace host::testing
