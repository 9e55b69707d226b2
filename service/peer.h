// Who is at the other end of a connection, from the socket's credentials and /proc.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelvane::service {

struct Peer {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    std::string program;  // /proc/PID/comm, as the peer set it; escape it before printing
};

// The peer of a connected Unix socket; pid 0 when the kernel does not say.
Peer PeerOf(int fd);

}  // namespace pelvane::service
