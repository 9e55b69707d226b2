// The peer's process, as the kernel gives it (SO_PEERCRED), and its name from /proc.
#include "peer.h"

#include <sys/socket.h>

#include <fstream>

namespace pelvane::service {

Peer::Peer(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        pid_ = credentials.pid;
        uid_ = credentials.uid;
    }
}

const std::string& Peer::program() const {
    std::call_once(read_, [this] {
        if (pid_ == 0) {
            return;
        }
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::getline(comm, program_);
        // The kernel keeps at most 15 bytes; a longer line is not its.
        if (program_.size() > 15) {
            program_.resize(15);
        }
    });
    return program_;
}

}  // namespace pelvane::service
