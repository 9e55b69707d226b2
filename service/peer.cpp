// The peer's process, as the kernel gives it (SO_PEERCRED), and its name from /proc.
#include "peer.h"

#include <sys/socket.h>

#include <fstream>

namespace pelvane::service {

Peer PeerOf(int fd) {
    Peer peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return peer;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    std::ifstream comm("/proc/" + std::to_string(peer.pid) + "/comm");
    std::getline(comm, peer.program);
    // The kernel keeps at most 15 bytes; a longer line is not its.
    if (peer.program.size() > 15) {
        peer.program.resize(15);
    }
    return peer;
}

}  // namespace pelvane::service
