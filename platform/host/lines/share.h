// kolven --share unix:PATH: other programs of the same user join COM1's line through a
// Unix socket (share_socket.h). Each client gets every byte the line gives the UART
// from the moment it joins, exactly as the line capture has them; what a client sends
// goes to the line after what the program has already written (line_share.h), and
// nothing echoes it.
//
//   clients   share_clients at once; one more is told why in one line and closed
//   peers     the user's or root's (SO_PEERCRED); any other is closed at once, and the
//             first such is said on standard error
//   held      at most share_held_per_client bytes for a client that does not read
//             (besides the system's socket buffer); beyond that what comes is dropped
//             for it, said once on standard error, and the screen, the line and the
//             other clients go on
//   sent      one client read at a time, share_pending_size bytes at most, and none
//             until the line took the last: a line that takes nothing holds the
//             clients back, never the program
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/host/core/failure.h"

namespace host {

inline constexpr std::size_t share_clients = 8;
inline constexpr std::size_t share_held_per_client = std::size_t{64} * 1024;
inline constexpr std::size_t share_pending_size = 4096;
// When a byte of the program's waits for the line too, the clients' bytes wait this
// much longer: the program's goes first.
inline constexpr std::chrono::milliseconds share_yield{1};
// Out of descriptors, the socket is listened to again this much later.
inline constexpr std::chrono::seconds share_pause{1};

// Makes the socket at `path` and watches it in the event loop; it is removed at exit
// (close_share()) and at a fault. Before the console is touched, once.
Result<void> open_share(const std::string& path);

// The clients closed and the socket removed. Registered at exit by open_share(); tests
// call it themselves.
void close_share();

}  // namespace host
