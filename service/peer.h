// Who is at the other end of a connection, from the socket's credentials and /proc.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace pelvane::service {

// The peer's process and user, as the kernel gives them (SO_PEERCRED), and its program's name.
// The name is read from /proc once, when first asked for: the server asks right after handing
// the connection over, so that the program's first exchange does not wait for /proc.
class Peer {
public:
    // Of a connected Unix socket; pid 0 when the kernel does not say.
    explicit Peer(int fd);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    // /proc/PID/comm, as the peer set it; escape it before printing. Safe from any thread.
    const std::string& program() const;

private:
    pid_t pid_ = 0;
    uid_t uid_ = static_cast<uid_t>(-1);
    mutable std::once_flag read_;
    mutable std::string program_;
};

}  // namespace pelvane::service
