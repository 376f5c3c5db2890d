// kolven --list over a tree of the test's own: a fake /dev, sysfs and lock directory.
#include "platform/host/lines/serial_list.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/session.h"

namespace {

using kolven::testing::TempDir;
namespace fs = std::filesystem;

// A machine with an on-board UART behind the kernel's serial core (ttyS0), a legacy
// port with no UART behind it (ttyS1, type 0), two USB adapters (ttyUSB0 with a name by
// id, ttyUSB10), a modem (ttyACM0), a virtual terminal (tty1, no device), and a sysfs
// tty whose node is missing from /dev (ttyUSB5).
class SerialList : public ::testing::Test {
 protected:
  // Builds the whole tree before each test. The ports that must be left out are made as carefully
  // as the others, each lacking just one thing: ttyS1 a UART type, ttyUSB5 a node in /dev, tty1 a
  // device.
  void SetUp() override {
    fs::create_directories(dev());
    for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0", "ttyUSB10", "ttyACM0", "tty1"}) {
      fs::create_symlink("/dev/null", dev() + "/" + name);  // stat sees a character device
    }
    fs::create_directories(dev() + "/serial/by-id");
    // The target is relative, as udev writes it: two levels up from serial/by-id is the fake /dev.
    // The second link leads to ttyUSB3, which is never created.
    fs::create_symlink("../../ttyUSB0", dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
    fs::create_symlink("../../ttyUSB3", dev() + "/serial/by-id/usb-gone-if00-port0");
    // The driver links lie on three levels. The two nearest the tty belong to serial-base, so the
    // search has to climb past "port" and "ctrl" to reach "serial".
    tty("ttyS0", "pnp0/00:00/00:00:0/00:00:0.0", "4");
    driver("pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port");
    driver("pnp0/00:00/00:00:0", "serial-base", "ctrl");
    driver("pnp0/00:00", "pnp", "serial");
    // This port has both a node and a driver; only the type 0 keeps it off the list.
    tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "0");
    driver("platform/serial8250/serial8250:0/serial8250:0.1", "serial-base", "port");
    driver("platform/serial8250", "platform", "serial8250");
    tty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", "");
    driver("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    tty("ttyUSB10", "usb1/1-2/1-2:1.0/ttyUSB10", "");
    driver("usb1/1-2/1-2:1.0/ttyUSB10", "usb-serial", "cp210x");
    tty("ttyUSB5", "usb1/1-3/1-3:1.0/ttyUSB5", "");
    // Here the device link leads straight to the USB interface, which carries the driver link
    // itself, so no climbing is needed.
    tty("ttyACM0", "usb1/1-4/1-4:1.0", "");
    driver("usb1/1-4/1-4:1.0", "usb", "cdc_acm");
    fs::create_directories(sys() + "/class/tty/tty1");  // a virtual terminal: no device
    fs::create_directories(locks());
  }

  std::string dev() const { return root / "dev"; }
  std::string sys() const { return root / "sys"; }
  std::string locks() const { return root / "lock"; }
  host::SerialRoots roots() const { return {dev(), sys(), {locks()}}; }

  // /sys/class/tty/NAME, its device link to /sys/devices/DEVICE, and its UART type.
  void tty(const std::string& name, const std::string& device, const std::string& type) {
    const std::string dir = sys() + "/class/tty/" + name;
    fs::create_directories(dir);
    fs::create_directories(sys() + "/devices/" + device);
    fs::create_symlink(sys() + "/devices/" + device, dir + "/device");
    if (!type.empty()) std::ofstream(dir + "/type") << type << "\n";
  }
  // Gives a device its driver link; the driver's name is the last part of the link's target. The
  // device's directory must exist already, so tty() is called first: create_symlink makes no
  // parent directories and throws.
  void driver(const std::string& device, const std::string& bus, const std::string& name) {
    const std::string target = sys() + "/bus/" + bus + "/drivers/" + name;
    fs::create_directories(target);
    fs::create_symlink(target, sys() + "/devices/" + device + "/driver");
  }
  void lock(const std::string& name, const std::string& text) { std::ofstream(locks() + "/LCK.." + name) << text; }

  TempDir root;
};

// The path of the temporary tree is cut off each device, so one string checks the choice, the
// order and the drivers together. ttyS1, ttyUSB5 and tty1 must not appear in it.
TEST_F(SerialList, FindsSerialPortsWithTheirDriverAndTheNamesById) {
  const host::SerialLines lines = host::find_serial_lines(roots());
  std::string devices;
  for (const auto& d : lines.devices) devices += d.path.substr(dev().size()) + "=" + d.driver + " ";
  EXPECT_EQ(devices, "/ttyACM0=cdc_acm /ttyS0=serial /ttyUSB0=ftdi_sio /ttyUSB10=cp210x ");
  ASSERT_EQ(lines.links.size(), 2U);
  EXPECT_EQ(lines.links[0].path, dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
  // The relative target must come back as a full path, with the "../../" worked out.
  EXPECT_EQ(lines.links[0].target, dev() + "/ttyUSB0");
  EXPECT_TRUE(lines.links[0].present);
  EXPECT_EQ(lines.links[1].target, dev() + "/ttyUSB3");
  EXPECT_FALSE(lines.links[1].present) << "a name by id whose device is gone";
}

// Covers a live holder, a dead one, a file without a pid, and ttyS0 with no lock file at all.
TEST_F(SerialList, SaysWhoHoldsALockFile) {
  pid_t gone = fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // The child must be reaped: until then it is a zombie whose pid still counts as existing, and
  // the lock would not look stale.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // Pads the pid to ten columns: 1234 gets six spaces in front. The next lock has four spaces
  // whatever the length of its pid, so the reader must not depend on a fixed width.
  lock("ttyUSB0", std::to_string(getpid()).insert(0, 10 - std::to_string(getpid()).size(), ' ') + "\n");
  lock("ttyUSB10", "    " + std::to_string(gone) + "\n");
  lock("ttyACM0", "nobody\n");
  const std::string text = host::serial_lines_text(host::find_serial_lines(roots()));
  const std::string d = dev();
  const std::string l = locks();
  // Columns are as wide as their longest entry plus two spaces: ttyUSB10 sets the first and
  // ftdi_sio the second. A device without a lock ends right after its driver, with no trailing
  // spaces.
  EXPECT_EQ(text,
            "Serial devices (driver, lock):\n"
            "  " +
                d + "/ttyACM0   cdc_acm   a lock file that names no process (" + l +
                "/LCK..ttyACM0)\n"
                "  " +
                d +
                "/ttyS0     serial\n"
                "  " +
                d + "/ttyUSB0   ftdi_sio  locked by process " + std::to_string(getpid()) + " (" + l +
                "/LCK..ttyUSB0)\n"
                "  " +
                d + "/ttyUSB10  cp210x    a stale lock of process " + std::to_string(gone) + ", gone (" + l +
                "/LCK..ttyUSB10)\n"
                "By id (/dev/serial/by-id):\n"
                "  " +
                d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 -> " + d +
                "/ttyUSB0\n"
                "  " +
                d + "/serial/by-id/usb-gone-if00-port0 -> " + d + "/ttyUSB3, not there\n");
}

// For the shell's completion: the paths alone, devices then names by id, without a
// name whose device is gone or one that cannot be a line of its own.
TEST_F(SerialList, NamesAreThePathsAloneOneALine) {
  fs::create_symlink("../../ttyUSB0", dev() + "/serial/by-id/usb-evil\x1b[2J\nx");
  const std::string d = dev();
  EXPECT_EQ(host::serial_names_text(host::find_serial_lines(roots())),
            d + "/ttyACM0\n" + d + "/ttyS0\n" + d + "/ttyUSB0\n" + d + "/ttyUSB10\n" + d +
                "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0\n");
}

TEST(SerialListEmpty, SaysSoWhenThereIsNothing) {
  TempDir root;
  const host::SerialLines lines = host::find_serial_lines({root / "dev", root / "sys", {root / "lock"}});
  EXPECT_TRUE(lines.devices.empty());
  EXPECT_TRUE(lines.links.empty());
  EXPECT_EQ(host::serial_lines_text(lines), "no serial lines found\n");
  EXPECT_EQ(host::serial_names_text(lines), "");
}

}  // namespace
