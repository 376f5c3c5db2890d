// write(2) that takes the signal it raises on its own caller (SIGPIPE on a pipe with no
// reader, SIGXFSZ past the file size limit) as its error only: a full log, or a screen
// that is a file past `ulimit -f`, is a failure to say, not the end of the session.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace host {

// Which of a write's own signals are taken as its error.
enum class OwnSignals {
  file_size,           // SIGXFSZ only: a closed screen pipe still ends the process
  file_size_and_pipe,  // SIGXFSZ and SIGPIPE
};

// write(2) of `data`, with the signals of `quiet` held back for its duration. When the
// write fails with the error such a signal comes with (EFBIG, EPIPE), the one that it
// raised on this thread is taken; one sent by another process (kill -XFSZ) stays
// pending for the process and arrives once the write is done, as usual. Errors and
// errno as write's.
ssize_t write_quietly(int fd, const void* data, std::size_t size, OwnSignals quiet);

}  // namespace host
