// Debian's ser2net as the far end of a network serial port: started by the test on a
// pty that the test holds, with its configuration and pid file in a temporary
// directory, listening on 127.0.0.1 at a port that was free when it was chosen. It does
// not detach and takes no UUCP lock, so nothing of the system's is touched.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/session.h"

namespace kolven::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
inline unsigned free_tcp_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

// Whether something accepts connections at 127.0.0.1:port now.
inline bool tcp_listening(unsigned port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return up;
}

class Ser2net {
 public:
  // `accepter`: telnet(rfc2217),tcp takes the COM-PORT-OPTION, telnet,tcp refuses it, tcp
  // carries raw bytes.
  Ser2net(const TempDir& dir, const std::string& device, const std::string& accepter = "telnet(rfc2217),tcp")
      : dir_(dir), port_(free_tcp_port()) {
    std::ofstream(dir_ / "ser2net.yaml") << "connection: &com1\n"
                                         << "  accepter: " << accepter << ",127.0.0.1," << port_ << "\n"
                                         << "  connector: serialdev," << device << ",9600n81,local\n"
                                         << "  options:\n"
                                         << "    kickolduser: true\n"
                                         << "    mdns: false\n"
                                         << "    chardelay: false\n";
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;
  ~Ser2net() { stop(); }

  unsigned port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(dir_ / "ser2net.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Starts it and waits until it listens (false if it never does).
  bool start(double seconds = 10) {
    stop();
    const std::string config = dir_ / "ser2net.yaml";
    const std::string pid_file = dir_ / "ser2net.pid";
    const std::string log_file = dir_ / "ser2net.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, STDIN_FILENO);
      execlp("ser2net", "ser2net", "-n", "-u", "-c", config.c_str(), "-P", pid_file.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!tcp_listening(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  const TempDir& dir_;
  unsigned port_;
  pid_t pid_ = -1;
};

}  // namespace kolven::testing
