// For the probes that share the start-up and take arguments of their own: no command
// line asks anything of it.
#include "platform/host/process/start_request.h"

namespace host {

StartRequest take_command_line(int /*argc*/, char** /*argv*/) { return {}; }

}  // namespace host
