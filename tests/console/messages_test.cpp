// The program's messages on standard error: one line each, after one prefix.
#include <string>

#include "host/host_fixture.h"
#include "platform/host/console/messages.h"

namespace host::testing {
namespace {

class Messages : public ::testing::Test {
 protected:
  TempDir dir;
  StderrCapture err{dir / "stderr"};
};

TEST_F(Messages, EachFormIsOneLineAfterThePrefix) {
  say("interrupted (SIGINT)");
  say(Failure{"standard input: Input/output error", EIO});
  say(1, "line back");
  say(com_name(0) + " is /dev/pts/7");
  say_at_fault("processor exception (SIGSEGV)");
  EXPECT_EQ(err.text(),
            "kolven: interrupted (SIGINT)\n"
            "kolven: standard input: Input/output error\n"
            "kolven: COM2: line back\n"
            "kolven: COM1 is /dev/pts/7\n"
            "kolven: processor exception (SIGSEGV)\n");
}

// A signal handler's message is built in fixed storage: a text too long for it is cut,
// and the line still ends.
TEST_F(Messages, FaultMessageTooLongForItsStorageIsCutAndEnded) {
  say_at_fault(std::string(4096, 'x').c_str());
  const std::string text = err.text();
  ASSERT_GT(text.size(), 2U);
  EXPECT_TRUE(text.starts_with("kolven: xxx")) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LT(text.size(), 4096U);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
}

}  // namespace
}  // namespace host::testing
