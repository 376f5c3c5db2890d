/*
 * Looks up one COM port's environment variable and returns a loopback setup or nothing; an unknown
 * value is also reported on standard error.
 */
#include "platform/host/line_factory.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/pc/loopback_line.h"

namespace host {

std::optional<pc::PortSetup> open_port_from_env(unsigned com) {
  // Ports count from 0 but names from 1: com 0 reads KOLVEN_COM1.
  const std::string name = "KOLVEN_COM" + std::to_string(com + 1);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0' || std::string(value) == "none") return std::nullopt;
  if (std::string(value) == "loopback") return pc::PortSetup{std::make_unique<pc::LoopbackLine>()};
  std::fprintf(stderr, "kolven: COM%u: %s: unknown line\n", com + 1, value);
  return std::nullopt;
}

}  // namespace host
