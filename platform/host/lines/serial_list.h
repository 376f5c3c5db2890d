// kolven --list: the serial lines of this machine, found without opening any device
// (directory listings, stat, readlink and sysfs attributes only): the names in
// /dev/serial/by-id and what they point to, the tty devices that are serial ports with
// their driver, and the lock files that hold them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/host/lines/lock_file.h"

namespace host {

// Where to look. Tests give trees of their own.
struct SerialRoots {
  std::string dev = "/dev";
  std::string sysfs = "/sys";
  std::vector<std::string> lock_dirs;  // each looked in for LCK..NAME
};

// This machine's: /dev, /sys, and $KOLVEN_LOCK_DIR when set, else /run/lock and
// /var/lock (once when one is a link to the other).
SerialRoots system_serial_roots();

struct SerialDevice {
  std::string path;    // "/dev/ttyUSB0"
  std::string driver;  // "ftdi_sio"; empty when sysfs names none
  std::string lock;    // the lock file found for it, or empty
  LockHolder holder;   // who it names, when there is one
};

struct SerialLink {
  std::string path;      // "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"
  std::string target;    // what it points to, as a path from the root ("/dev/ttyUSB0")
  bool present = false;  // something is there
};

struct SerialLines {
  std::vector<SerialDevice> devices;  // by name, numbers in order (ttyS2 before ttyS10)
  std::vector<SerialLink> links;      // by name
};

SerialLines find_serial_lines(const SerialRoots& roots);

// What --list prints: a section for the devices, one for the links, or
// "no serial lines found".
std::string serial_lines_text(const SerialLines& lines);

// What --list=names prints for the shell's completion: the devices' paths, then the
// names by id whose device is there, one a line; a path with a control character in it
// is left out, as it cannot be one line.
std::string serial_names_text(const SerialLines& lines);

}  // namespace host
