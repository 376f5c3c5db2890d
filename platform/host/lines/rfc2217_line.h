// A network serial port (rfc2217:HOST:PORT): the socket line's connection, loss and
// retries, with telnet and the COM-PORT-OPTION on the socket. The UART's speed,
// framing, break, DTR and RTS reach the remote port; its modem state comes back as the
// modem inputs and its receive errors as line errors. A server that does not take the
// option still carries the bytes, and says so once. What waits to be sent to the server
// is bounded: a server that keeps asking and does not read the answers is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/lines/rfc2217_client.h"
#include "platform/host/lines/socket_line.h"

namespace host {

// How long the server may take to answer the offer of the COM-PORT-OPTION.
inline constexpr std::chrono::seconds com_port_answer_limit{3};

class Rfc2217Line final : public SocketLine {
 public:
  // `tcp_value`: the value that names the same server as a raw TCP port, said once if
  // the server turns out to speak no telnet.
  Rfc2217Line(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses, std::string tcp_value = {});
  Rfc2217Line(const Rfc2217Line&) = delete;
  Rfc2217Line& operator=(const Rfc2217Line&) = delete;
  ~Rfc2217Line() override = default;

  // The most that may wait for a server that does not read: answers and settings are
  // a few dozen bytes, the data one byte at a time.
  static constexpr std::size_t outbox_limit = 4096;

  std::uint8_t line_errors() override;
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now, bool loop_waits) override;

 private:
  enum class Sent { all, waiting, failed, flooded };

  std::size_t strip_protocol(std::span<std::uint8_t> read) override;
  ssize_t write_byte(std::uint8_t byte) override;
  void push_settings() override;
  void push_modem_control() override;
  std::uint8_t sample_modem_status() override;
  void on_back() override;
  void on_lost() override;

  void start();
  // What the client has for the server, sent as far as the socket takes it; errno tells
  // why when it failed.
  Sent send_pending();
  void send_or_lose();
  void drop_flooder();
  std::size_t waiting_bytes() const { return outbox_.size() - sent_; }
  // The refusal's note, with what it means and how ser2net is told to take the option.
  std::string refusal_note(const std::string& note) const;

  // Bytes that the socket did not take yet are tried again this often.
  static constexpr std::chrono::milliseconds resend_check{10};

  Rfc2217Client client_;
  std::string tcp_value_;
  std::vector<std::uint8_t> outbox_;
  std::size_t sent_ = 0;  // of outbox_, from its front
  std::uint8_t line_errors_ = 0;
  Time answer_due_{};
};

}  // namespace host
