// The standard streams guarded at start and checked at exit; see streams.h.
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pelvane::cli {

void GuardStandardStreams() {
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one: the streams below it are open.
        const int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0 && fd != stream) {
            close(fd);
        }
    }
}

int FinishStandardOutput() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    int error = errno;
    // close() can report what a flush could not (a file on a network file system).
    if (std::fclose(stdout) != 0 && flushed) {
        error = errno;
    } else if (flushed) {
        return 0;
    }
    return error != 0 ? error : EIO;
}

}  // namespace pelvane::cli
