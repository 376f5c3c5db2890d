// Who else uses a serial device, from what /proc shows without opening anything: the
// process behind a lock file or a flock, and the processes that have the device open.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

// The command name of process `pid` (/proc/PID/comm), made printable; empty when it
// cannot be read (the process has gone).
std::string command_name(pid_t pid, const std::string& proc = "/proc");

// Why a device is refused, naming its holder: "in use by picocom (process 1234, HOW)",
// or "in use by process 1234 (HOW)" when its name cannot be read.
std::string in_use_by(pid_t pid, const std::string& how, const std::string& proc = "/proc");

// The process that holds a flock on the file `file` describes (its st_dev and st_ino),
// as /proc/locks shows it; 0 when none is shown (another PID namespace's).
pid_t flock_holder(const struct stat& file, const std::string& proc = "/proc");

// The processes other than `self` that have the character device `device` open, in the
// order /proc lists them: only those whose descriptors this process may look at (its
// user's, or all for root). One that holds a pty slave's master too is the pty's far
// end, not a sharer, and is left out.
std::vector<pid_t> processes_with_open(dev_t device, pid_t self, const std::string& proc = "/proc");

// "process 4321 (cat)", "process 4321 (cat) and process 4400 (less)", ...: at most a
// few named, then how many more.
std::string processes_text(const std::vector<pid_t>& pids, const std::string& proc = "/proc");

}  // namespace host
