#include "platform/host/lines/share.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/immortal.h"
#include "platform/host/core/clock.h"
#include "platform/host/core/descriptor.h"
#include "platform/host/core/fault_cleanup.h"
#include "platform/host/console/messages.h"
#include "platform/host/lines/line_share.h"
#include "platform/host/lines/share_socket.h"
#include "platform/host/loop/event_loop.h"

namespace host {

namespace {

constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

// COM1's line, while it is open: plain data, set whether or not the line is shared.
SharedEnd* line_end = nullptr;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One program joined: what the line gave and it has not read yet, in a ring.
class Client final : public Watched {
 public:
  bool in_use() const { return fd_.valid(); }
  void join(Descriptor fd, pid_t pid);
  void leave();
  // Hung up, both ways: its slot is free again.
  bool hung_up() const;
  // The line gives a FIFO's worth at a time: what it gives is held, and sent once the
  // loop next looks (the socket ready for it at once), a write a look rather than a write
  // a FIFO; beyond what is held for it, dropped.
  void hold(std::span<const std::uint8_t> bytes);

  int read_wait_fd() const override;
  int write_wait_fd() const override { return held_size_ != 0 ? fd_.get() : -1; }
  void became_readable() override;
  void became_writable() override { send_held(); }

 private:
  bool send_now(std::span<const std::uint8_t>& bytes);
  void send_held();
  void fell_behind();

  Descriptor fd_;
  pid_t pid_ = 0;
  bool read_ended_ = false;  // it shut its sending side: it may still read
  bool behind_said_ = false;
  std::vector<std::uint8_t> held_;  // share_held_per_client once something waits
  std::size_t held_head_ = 0;
  std::size_t held_size_ = 0;
};

class Listener final : public Watched {
 public:
  int read_wait_fd() const override;
  int write_wait_fd() const override { return -1; }
  void became_readable() override { take_waiting(); }
  void became_writable() override {}
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now, bool loop_waits) override;
  // The clients' bytes go to the line once the program had its moment.
  void send_soon() { send_at_ = Clock::now() + share_yield; }

 private:
  void take_waiting();
  void take(Descriptor connection);

  std::optional<Time> paused_until_;  // out of descriptors
  std::optional<Time> send_at_;       // send_soon()'s
  bool refusal_said_ = false;
  bool pause_said_ = false;
};

struct Share {
  SharedSocket socket;
  Listener listener;
  std::array<Client, share_clients> clients;
  // A client's bytes on their way to the line, from `sent` to `read`.
  std::array<std::uint8_t, share_pending_size> pending{};
  std::size_t sent = 0;
  std::size_t read = 0;

  bool pending_empty() const { return sent == read; }
};

// Built when the share opens, never destroyed: lines close in the exit step, after the
// static destructors.
Share& share() {
  static common::Immortal<Share> instance;
  return instance.get();
}

// What the clients sent, onto the line for as long as it takes it. Without a line it
// goes nowhere.
void send_pending() {
  Share& s = share();
  for (; !s.pending_empty(); ++s.sent) {
    if (line_end != nullptr && !line_end->send_from_client(s.pending.at(s.sent))) return;
  }
  s.sent = s.read = 0;
}

void Client::join(Descriptor fd, pid_t pid) {
  fd_ = std::move(fd);
  pid_ = pid;
  read_ended_ = behind_said_ = false;
  held_head_ = held_size_ = 0;
  event_loop().add(*this);
}

void Client::leave() {
  event_loop().remove(*this);
  fd_.reset();
  held_ = {};
  held_head_ = held_size_ = 0;
}

bool Client::hung_up() const {
  pollfd p{fd_.get(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Read only while nothing of another client waits for the line.
int Client::read_wait_fd() const { return fd_ && !read_ended_ && share().pending_empty() ? fd_.get() : -1; }

void Client::became_readable() {
  Share& s = share();
  if (!fd_ || read_ended_ || !s.pending_empty()) return;
  const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), s.pending.data(), s.pending.size()); });
  if (n > 0) {
    s.sent = 0;
    s.read = static_cast<std::size_t>(n);
    send_pending();
  } else if (n == 0) {
    read_ended_ = true;  // gone once sending to it fails, or it hangs up
  } else if (!would_block(errno)) {
    leave();
  }
}

// What the socket takes of `bytes` now, taken off their front; false when it has gone.
bool Client::send_now(std::span<const std::uint8_t>& bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::send(fd_.get(), bytes.data(), bytes.size(), send_flags); });
    if (n < 0 && would_block(errno)) return true;
    if (n < 0) {
      leave();
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::hold(std::span<const std::uint8_t> bytes) {
  if (held_.empty()) held_.resize(share_held_per_client);
  const std::size_t taken = std::min(bytes.size(), held_.size() - held_size_);
  // At most two runs: up to the end of the ring, then from its start.
  const std::size_t at = (held_head_ + held_size_) % held_.size();
  const std::size_t first = std::min(taken, held_.size() - at);
  std::copy_n(bytes.begin(), first, held_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(first), taken - first, held_.begin());
  held_size_ += taken;
  if (taken < bytes.size()) fell_behind();
}

void Client::send_held() {
  while (held_size_ != 0) {
    const std::size_t run = std::min(held_size_, held_.size() - held_head_);
    std::span<const std::uint8_t> piece(held_.data() + held_head_, run);
    if (!send_now(piece)) return;
    const std::size_t n = run - piece.size();
    held_head_ = (held_head_ + n) % held_.size();
    held_size_ -= n;
    if (!piece.empty()) return;  // the socket is full: the loop says when it has room
  }
  held_head_ = 0;
}

void Client::fell_behind() {
  if (std::exchange(behind_said_, true)) return;
  say(0, "share: the client of process " + std::to_string(pid_) +
             " fell behind: " + std::to_string(share_held_per_client / 1024) +
             " KiB are held for it, and what comes beyond is dropped for it");
}

std::optional<Time> Listener::deadline() const {
  if (paused_until_ && send_at_) return std::min(*paused_until_, *send_at_);
  return paused_until_ ? paused_until_ : send_at_;
}

void Listener::deadline_reached(Time now, bool /*loop_waits*/) {
  if (paused_until_ && now >= *paused_until_) paused_until_.reset();
  if (send_at_ && now >= *send_at_) {
    send_at_.reset();
    send_pending();
  }
}

int Listener::read_wait_fd() const { return paused_until_ ? -1 : share().socket.listener.get(); }

void Listener::take_waiting() {
  for (;;) {
    Descriptor connection(retry_eintr(
        [&] { return ::accept4(share().socket.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (connection) {
      take(std::move(connection));
    } else if (errno == ECONNABORTED) {
      continue;
    } else {
      if (would_block(errno)) return;
      // Out of descriptors: what waits is taken later, rather than asked for at every look.
      if (!std::exchange(pause_said_, true)) say(0, system_failure("share: cannot take a client").reason);
      paused_until_ = Clock::now() + share_pause;
      return;
    }
  }
}

// The user's programs and root's only; a client that cannot come in is told why.
void Listener::take(Descriptor connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const uid_t user = ::geteuid();
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      (peer.uid != user && peer.uid != 0)) {
    if (!std::exchange(refusal_said_, true)) {
      say(0, "share: a client of user " + std::to_string(peer.uid) + " was closed: only user " + std::to_string(user) +
                 " and root may join");
    }
    return;
  }
  std::array<Client, share_clients>& clients = share().clients;
  for (Client& c : clients) {
    if (c.in_use() && c.hung_up()) c.leave();
  }
  const auto free = std::find_if(clients.begin(), clients.end(), [](const Client& c) { return !c.in_use(); });
  if (free == clients.end()) {
    const std::string why = std::string(message_prefix) + "COM1 is shared with " + std::to_string(share_clients) +
                            " clients already, the most it takes; try again once one has left\n";
    (void)::send(connection.get(), why.data(), why.size(), send_flags);
    return;
  }
  free->join(std::move(connection), peer.pid);
}

}  // namespace

namespace share_detail {

void received(std::span<const std::uint8_t> bytes) {
  for (Client& c : share().clients) {
    if (c.in_use()) c.hold(bytes);
  }
}

void ready(bool after_the_program) {
  if (after_the_program) share().listener.send_soon();
  else send_pending();
}

void opened(SharedEnd* end) { line_end = end; }

void closed(const SharedEnd* end) {
  if (line_end == end) line_end = nullptr;
}

}  // namespace share_detail

Result<void> open_share(const std::string& path) {
  auto made = make_shared_socket(path);
  if (!made.ok()) return made.failure();
  Share& s = share();
  s.socket = made.take();
  if (!note_for_fault_removal(s.socket.path, MadeAs::socket, socket_identity(s.socket.dev, s.socket.ino))) {
    say("share " + printable(path) + ": not removed should the program fault (its path is too long)");
  }
  event_loop().add(s.listener);
  share_detail::shared = true;
  static bool registered = false;
  if (!std::exchange(registered, true) && std::atexit(close_share) != 0) say("share: cannot register its end");
  return {};
}

void close_share() {
  if (!share_detail::shared) return;
  share_detail::shared = false;
  Share& s = share();
  for (Client& c : s.clients) {
    if (!c.in_use()) continue;
    c.became_writable();  // what the socket takes of the last bytes, without waiting
    if (c.in_use()) c.leave();
  }
  event_loop().remove(s.listener);
  forget_fault_removal(s.socket.path);
  remove_shared_socket(s.socket);
  s.socket = SharedSocket{};
  s.sent = s.read = 0;
}

}  // namespace host
