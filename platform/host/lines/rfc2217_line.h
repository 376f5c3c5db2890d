// A network serial port (rfc2217:HOST:PORT): the socket line's connection, loss and
// retries, with telnet and the COM-PORT-OPTION on the socket. The UART's speed,
// framing, break, DTR and RTS reach the remote port; its modem state comes back as the
// modem inputs and its receive errors as line errors. A server that does not take the
// option still carries the bytes, and says so once.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "platform/host/lines/rfc2217_client.h"
#include "platform/host/lines/socket_line.h"

namespace host {

// How long the server may take to answer the offer of the COM-PORT-OPTION.
inline constexpr std::chrono::seconds com_port_answer_limit{3};

class Rfc2217Line final : public SocketLine {
 public:
  Rfc2217Line(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses);
  Rfc2217Line(const Rfc2217Line&) = delete;
  Rfc2217Line& operator=(const Rfc2217Line&) = delete;
  ~Rfc2217Line() override = default;

  static Result<std::unique_ptr<Rfc2217Line>> open(unsigned com, std::vector<SocketAddress> addresses);

  std::uint8_t line_errors() override;
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now) override;

 private:
  enum class Sent { all, waiting, failed };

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

  // Bytes that the socket did not take yet are tried again this often.
  static constexpr std::chrono::milliseconds resend_check{10};

  Rfc2217Client client_;
  std::vector<std::uint8_t> outbox_;
  std::uint8_t line_errors_ = 0;
  Time answer_due_{};
};

}  // namespace host
