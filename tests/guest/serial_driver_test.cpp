// kolven on a real kernel serial driver: a small Linux guest under QEMU, its second
// 16550A (the kernel's 8250 driver; the guest's /dev/com1) COM1 of a kolven run inside
// it, the far end a Unix socket held here. The guest's init (init.sh) runs kolven with its
// console on the guest's console port, whose far end is a socket held here too: the
// test types into kolven there and reads its screen, and the init's findings come as
// "@@ WHAT key=value..." lines. One boot serves every check below.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/session.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::TempDir;
using kolven::testing::write_all;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// A boot takes about 5 s here without acceleration; a loaded 2-core machine may take
// many times that. Past the boot, each step gets a bound sized from the boot measured.
constexpr Seconds boot_bound{300};
constexpr Seconds least_step_bound{60};
constexpr double step_bound_per_boot = 20;

const std::string line_text = "from-the-line:0123456789";
const std::string typed_text = "typed-keys:9876543210";
constexpr std::string_view alt_x = "\x1bx";

// ---- the initramfs: a cpio archive in the "newc" format the kernel unpacks ----

class Cpio {
 public:
  void directory(const std::string& name, unsigned mode = 0755) { entry(name, S_IFDIR | mode, {}, 0); }
  void char_device(const std::string& name, unsigned major, unsigned minor) {
    entry(name, S_IFCHR | 0600, {}, (major << 8) | minor);
  }
  void file(const std::string& name, const std::string& contents) { entry(name, S_IFREG | 0755, contents, 0); }
  std::string finish() {
    entry("TRAILER!!!", 0, {}, 0);
    return std::move(out_);
  }

 private:
  void entry(const std::string& name, unsigned mode, const std::string& data, unsigned rdev) {
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++inode, mode,
                  0U, 0U, 1U, 0U, data.size(), 0U, 0U, rdev >> 8, rdev & 0xFFU, name.size() + 1, 0U);
    out_ += header;
    out_ += name;
    out_ += '\0';
    pad();
    out_ += data;
    pad();
  }
  void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }

  unsigned inode = 0;
  std::string out_;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// ---- what the machine offers ----

std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir;
    candidate += '/';
    candidate += program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The kernel image from the cache, fetched there first when missing.
std::string fetch_kernel() {
  FILE* out = popen("sh '" KOLVEN_FETCH_KERNEL "'", "r");
  if (out == nullptr) return {};
  std::string path;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) path += buf;
  if (pclose(out) != 0) return {};
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// KVM only where the processor has virtualisation of its own: a /dev/kvm without it
// (a nested machine that emulates it) boots slower than TCG.
std::string accelerator() {
  if (const char* forced = std::getenv("KOLVEN_GUEST_ACCEL"); forced != nullptr && *forced != '\0') return forced;
  if (Fd kvm(open("/dev/kvm", O_RDWR | O_CLOEXEC)); kvm.get() < 0) return "tcg";
  const std::string cpuinfo = read_file("/proc/cpuinfo").value_or("");
  const bool virtualisation = cpuinfo.find(" vmx") != std::string::npos || cpuinfo.find(" svm") != std::string::npos;
  return virtualisation ? "kvm" : "tcg";
}

// ---- the sockets QEMU connects its serial ports to ----

Fd listen_unix(const std::string& path) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd.get() < 0 || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 1) != 0) return {};
  return fd;
}

Fd accept_within(int listener, Seconds bound) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count() * 1000)) != 1) return {};
  return Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// ---- one guest run and what it showed ----

struct GuestRun {
  std::string skipped;  // why the run could not be made, by hand on a machine without QEMU
  std::string failure;  // the step that did not come, when one did not
  std::string accel;
  double boot_seconds = 0;
  std::string console;  // all that the guest's console showed
  std::string line;     // all that came out of COM1
  bool line_reached_screen = false;
  bool keys_reached_line = false;
  int qemu_status = -1;
};

class Guest {
 public:
  Guest(const std::string& qemu, const std::string& kernel, const std::string& accel, GuestRun& run) : run_(run) {
    run_.accel = accel;
    const std::string initramfs = dir_ / "initramfs.cpio";
    if (!write_initramfs(initramfs)) {
      run_.failure = "cannot build the initramfs from " KOLVEN_GUEST_KOLVEN ", " KOLVEN_GUEST_PROBE " and busybox";
      return;
    }
    Fd console_listener = listen_unix(dir_ / "console.sock");
    Fd com1_listener = listen_unix(dir_ / "com1.sock");
    if (console_listener.get() < 0 || com1_listener.get() < 0) {
      run_.failure = "cannot listen on Unix sockets in " + dir_.path();
      return;
    }
    start_ = Clock::now();
    start_qemu(qemu, kernel, initramfs);
    console_ = accept_within(console_listener.get(), boot_bound);
    com1_ = accept_within(com1_listener.get(), boot_bound);
    if (console_.get() < 0 || com1_.get() < 0) run_.failure = "QEMU did not connect its serial ports: " + qemu_log();
  }

  ~Guest() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  void run_checks() {
    if (!run_.failure.empty()) return;
    if (!step("the guest's boot", boot_bound, [&] { return has_marker("boot"); })) return;
    run_.boot_seconds = Seconds(Clock::now() - start_).count();
    std::printf("guest: booted in %.1f s (%s)\n", run_.boot_seconds, run_.accel.c_str());
    step_bound_ = std::max(least_step_bound, Seconds(run_.boot_seconds * step_bound_per_boot));

    if (!step("kolven's second run holding the port", step_bound_, [&] { return has_marker("ready"); })) return;
    const std::size_t screen_from = run_.console.size();
    write_all(com1_.get(), line_text);
    run_.line_reached_screen = step("line bytes on kolven's screen", step_bound_,
                                    [&] { return run_.console.find(line_text, screen_from) != std::string::npos; });
    write_all(console_.get(), typed_text);
    run_.keys_reached_line = step("typed keys on the line", step_bound_,
                                  [&] { return run_.line.find(typed_text) != std::string::npos; });
    write_all(console_.get(), alt_x);
    if (!step("the guest's last findings", step_bound_, [&] { return has_marker("done"); })) return;
    // The guest reboots, which ends QEMU (-no-reboot): its console socket closes.
    step("QEMU's end", step_bound_, [&] { return console_eof_; });
    int status = 0;
    if (console_eof_ && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      run_.qemu_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }

 private:
  bool write_initramfs(const std::string& path) {
    const auto init = read_file(KOLVEN_GUEST_INIT);
    const auto kolven = read_file(KOLVEN_GUEST_KOLVEN);
    const auto probe = read_file(KOLVEN_GUEST_PROBE);
    const auto busybox = read_file(KOLVEN_BUSYBOX);
    if (!init || !kolven || !probe || !busybox) return false;
    Cpio cpio;
    for (const char* d : {"bin", "dev", "proc", "sys", "run"}) cpio.directory(d);
    cpio.directory("tmp", 01777);
    cpio.char_device("dev/console", 5, 1);  // init's standard streams, before devtmpfs
    cpio.file("init", *init);
    cpio.file("bin/busybox", *busybox);
    cpio.file("bin/kolven", *kolven);
    cpio.file("bin/guest_probe", *probe);
    std::ofstream out(path, std::ios::binary);
    out << cpio.finish();
    return static_cast<bool>(out.flush());
  }

  void start_qemu(const std::string& qemu, const std::string& kernel, const std::string& initramfs) {
    std::vector<std::string> args = {qemu,
                                     "-accel",
                                     run_.accel,
                                     "-m",
                                     "256M",
                                     "-smp",
                                     "1",
                                     "-nodefaults",
                                     "-no-user-config",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     kernel,
                                     "-initrd",
                                     initramfs,
                                     "-append",
                                     "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init",
                                     "-chardev",
                                     "socket,id=console,path=" + (dir_ / "console.sock"),
                                     "-chardev",
                                     "socket,id=com1,path=" + (dir_ / "com1.sock"),
                                     "-serial",
                                     "chardev:console",
                                     "-serial",
                                     "chardev:com1"};
    if (run_.accel == "kvm") args.insert(args.begin() + 3, {"-cpu", "host"});
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir_ / "qemu.log";
    pid_ = fork();
    if (pid_ == 0) {
      // QEMU goes with the test, should the test be killed at its time-out.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(127);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  std::string qemu_log() const { return read_file(dir_ / "qemu.log").value_or("(no log)"); }

  bool has_marker(std::string_view name) const {
    const std::string line = "@@ " + std::string(name);
    for (std::size_t at = run_.console.find(line); at != std::string::npos; at = run_.console.find(line, at + 1)) {
      const std::size_t end = at + line.size();
      if (end < run_.console.size() &&
          (run_.console[end] == ' ' || run_.console[end] == '\n' || run_.console[end] == '\r'))
        return true;
    }
    return false;
  }

  // Reads both sockets until `done` holds; past the bound, or once the guest is gone,
  // the run fails with the step named and what the console showed.
  bool step(const std::string& what, Seconds bound, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || (console_eof_ && !pending_)) {
        if (run_.failure.empty()) {
          run_.failure = what + (console_eof_
                                     ? ": the guest ended first"
                                     : ": not within " + std::to_string(static_cast<int>(bound.count())) + " s");
        }
        return false;
      }
      pump(static_cast<int>(std::min<long long>(left, 1000)));
    }
    return true;
  }

  void pump(int timeout_ms) {
    std::vector<pollfd> fds;
    if (!console_eof_) fds.push_back({console_.get(), POLLIN, 0});
    if (!com1_eof_) fds.push_back({com1_.get(), POLLIN, 0});
    pending_ = false;
    if (fds.empty() || poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      const bool console = p.fd == console_.get();
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (console ? run_.console : run_.line).append(buf, static_cast<std::size_t>(n));
        pending_ = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (console ? console_eof_ : com1_eof_) = true;
      }
    }
  }

  GuestRun& run_;
  TempDir dir_;
  Fd console_;
  Fd com1_;
  pid_t pid_ = -1;
  Clock::time_point start_;
  Seconds step_bound_ = least_step_bound;
  bool console_eof_ = false;
  bool com1_eof_ = false;
  bool pending_ = false;
};

GuestRun boot_and_check() {
  GuestRun run;
  const std::string qemu = find_in_path("qemu-system-x86_64");
  const std::string kernel = qemu.empty() ? std::string() : fetch_kernel();
  std::string missing;
  if (qemu.empty()) missing = "qemu-system-x86_64 not found (Debian's qemu-system-x86)";
  else if (kernel.empty()) missing = "no Debian kernel image could be fetched (tests/guest/fetch_kernel.sh)";
  else if (access(KOLVEN_BUSYBOX, X_OK) != 0) missing = KOLVEN_BUSYBOX " not found (Debian's busybox-static)";
  if (!missing.empty()) {
    // By hand only: CI has them installed by the test command, and there it fails.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') run.failure = missing;
    else {
      run.skipped = missing;
      std::printf("guest serial-driver test skipped: %s\n", missing.c_str());
    }
    return run;
  }
  Guest guest(qemu, kernel, accelerator(), run);
  guest.run_checks();
  return run;
}

// ---- the findings ----

using Words = std::map<std::string, std::string>;

// The "@@ NAME k=v ..." line's words; the rest of the line under "text".
std::optional<Words> finding(const GuestRun& run, const std::string& name) {
  const std::string head = "@@ " + name + " ";
  const std::size_t at = run.console.find(head);
  if (at == std::string::npos) return std::nullopt;
  std::string text = run.console.substr(at + head.size(), run.console.find('\n', at) - at - head.size());
  if (!text.empty() && text.back() == '\r') text.pop_back();
  Words words{{"text", text}};
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    if (const std::size_t eq = word.find('='); eq != std::string::npos)
      words.emplace(word.substr(0, eq), word.substr(eq + 1));
  }
  return words;
}

class GuestSerialDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_.emplace(boot_and_check()); }

  void SetUp() override {
    if (!run_->skipped.empty()) GTEST_SKIP() << run_->skipped;
  }

  // The finding, or a failure that says which step did not come and shows the console.
  static Words need(const std::string& name) {
    auto words = finding(*run_, name);
    if (!words) {
      ADD_FAILURE() << "no \"@@ " << name << "\" from the guest; "
                    << (run_->failure.empty() ? "" : run_->failure + "; ") << "its console showed:\n"
                    << run_->console;
      return {};
    }
    return *words;
  }

  static inline std::optional<GuestRun> run_;
};

TEST_F(GuestSerialDriver, GuestRanToTheEnd) {
  EXPECT_EQ(run_->failure, "") << "console:\n" << run_->console;
  EXPECT_EQ(run_->qemu_status, 0);
}

// The port's framing as the probe gave it: what kolven sets, HUPCL cleared.
void expect_14400_8n1_hupcl_off(Words framing) {
  EXPECT_EQ(framing["speed"], "14400");
  EXPECT_EQ(framing["data"], "8");
  EXPECT_EQ(framing["parity"], "none");
  EXPECT_EQ(framing["stop"], "1");
  EXPECT_EQ(framing["hupcl"], "off");
}

TEST_F(GuestSerialDriver, PortSetTo14400_8N1) {
  Words preset = need("preset");
  EXPECT_EQ(preset["text"], "speed=9600 data=7 parity=even stop=2 hupcl=on");  // what kolven had to change
  expect_14400_8n1_hupcl_off(need("held"));
}

TEST_F(GuestSerialDriver, BytesBothWays) {
  EXPECT_TRUE(run_->line_reached_screen) << "\"" << line_text << "\" sent on the line; the console showed:\n"
                                         << run_->console;
  EXPECT_TRUE(run_->keys_reached_line) << "\"" << typed_text << "\" typed; the line gave: \"" << run_->line << "\"";
}

TEST_F(GuestSerialDriver, ExitKeepsSettingsHupclOffAndDtrRtsUp) {
  EXPECT_EQ(need("exit")["status"], "0");
  // "1: uart:16550A port:000002F8 irq:3 tx:N rx:N RTS|CTS|DTR|DSR|CD"
  const std::string proc = need("proc")["text"];
  EXPECT_NE(proc.find("uart:16550A"), std::string::npos) << proc;
  std::set<std::string> lines;
  std::istringstream signals(proc.substr(proc.rfind(' ') + 1));
  for (std::string s; std::getline(signals, s, '|');) lines.insert(s);
  EXPECT_TRUE(lines.count("DTR") == 1 && lines.count("RTS") == 1) << proc;
  Words after = need("after");
  EXPECT_EQ(after["lock"], "none");
  expect_14400_8n1_hupcl_off(after);
}

TEST_F(GuestSerialDriver, ExclusiveWhileRunning) {
  Words held = need("held");
  EXPECT_EQ(held["lock"], held["pid"]);
  EXPECT_EQ(held["flock"], "EWOULDBLOCK");  // root's open passes TIOCEXCL; the flock stops it
  EXPECT_EQ(held["user-open"], "EBUSY");    // TIOCEXCL, for all but root
  struct Second {
    const char* stopped_by;
    std::string says;
  };
  const Second seconds[] = {
      {"lock-file", "/dev/com1: in use by kolven (process " + held["pid"] + ", lock file /run/lock/LCK..ttyS1)"},
      {"other-node", "/dev/com1-again: in use by kolven (process " + held["pid"] + ", lock file /run/lock/LCK..ttyS1)"},
      {"flock", "/dev/com1: in use by kolven (process " + held["pid"] + ", flock on the device)"},
      {"tiocexcl", "/dev/com1: cannot open: Device or resource busy"},
  };
  for (const Second& s : seconds) {
    Words second = need(std::string("second ") + s.stopped_by);
    EXPECT_EQ(second["status"], "1") << s.stopped_by;
    EXPECT_NE(second["text"].find(s.says), std::string::npos) << s.stopped_by << ": " << second["text"];
  }
}

TEST_F(GuestSerialDriver, SecondRunAfterSigkill) {
  Words killed = need("killed");
  EXPECT_EQ(killed["status"], "137");  // 128 + SIGKILL
  EXPECT_NE(killed["lock"], "none");   // its lock file left behind, for the next run to take over
  Words held = need("held");
  EXPECT_EQ(held["lock"], held["pid"]);
  EXPECT_NE(held["pid"], killed["lock"]);
  EXPECT_TRUE(run_->line_reached_screen && run_->keys_reached_line);
}

}  // namespace
