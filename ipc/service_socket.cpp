// Connecting to the service and moving packets on the connection.
#include "service_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelvane::ipc {

// Finds the service's socket, connects to it and exchanges whole packets. SayHello ties the parts
// together: it sends the Hello, spins briefly in WatchFor, then sleeps in ReceivePacket until the
// answer or the time limit. ReceivePacket polls and leaves the reading to TakePacket. Descriptors
// are borrowed throughout, except that Connect hands a new one to its caller, who must close it.
std::optional<std::string> ServiceSocketPath() {
    const char* named = std::getenv(kSocketVariable);
    if (named == nullptr) {
        return std::string(kDefaultSocketPath);
    }
    if (*named == '\0') {
        return std::nullopt;
    }
    return std::string(named);
}

ConnectResult Connect(const std::string& path, int& fd, int& error) {
    fd = -1;
    error = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, which leaves room for the terminating zero that
    // the zeroed address supplies. An empty path gets the same error.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return ConnectResult::Failed;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int socketFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        error = errno;
        return ConnectResult::Failed;
    }
    int result = 0;
    do {
        result = ::connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved before close, which may change errno.
        error = errno;
        ::close(socketFd);
        switch (error) {
            case ENOENT:
            case ECONNREFUSED:
            case ENOTDIR:
                return ConnectResult::Absent;
            case EACCES:
            case EPERM:
                return ConnectResult::Denied;
            default:
                return ConnectResult::Failed;
        }
    }
    // Set only now, so fd stays -1 on each failing return.
    fd = socketFd;
    return ConnectResult::Connected;
}

bool SendPacket(int fd, const std::vector<std::uint8_t>& packet) {
    ssize_t sent = 0;
    do {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which
        // would by default end the process.
        sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(packet.size());
}

void WatchFor(int fd, std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    pollfd ready{fd, POLLIN, 0};
    // A poll error ends the loop as well, since only 0 continues it; the receive that follows
    // reports it. A span of 0 polls once.
    while (::poll(&ready, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    }
}

ssize_t TakePacket(int fd, std::vector<std::uint8_t>& packet, int flags) {
    // Left uninitialised: recv writes what it receives, and nothing else is read.
    thread_local const std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[kMaxMessageSize + 1]);
    // With MSG_TRUNC recv returns the packet's real length, which can exceed the room: for 70000
    // bytes got is 70000, but only 65561 were stored, hence the min below. On 0 or an error,
    // packet is left unchanged.
    const ssize_t got = ::recv(fd, room.get(), kMaxMessageSize + 1, MSG_TRUNC | flags);
    if (got > 0) {
        packet.assign(room.get(), room.get() + std::min<std::size_t>(static_cast<std::size_t>(got),
                                                                     kMaxMessageSize + 1));
    }
    return got;
}

ReceiveResult ReceivePacket(int fd, std::vector<std::uint8_t>& packet,
                            std::chrono::milliseconds limit) {
    // Fixed once, so that retries after a signal do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // Clamped at 0 because poll takes a negative time-out as no limit at all.
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return ReceiveResult::Failed;
        }
        if (ready == 0) {
            return ReceiveResult::TimedOut;
        }
        const ssize_t got = TakePacket(fd, packet);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno == ECONNRESET ? ReceiveResult::Closed : ReceiveResult::Failed;
        }
        // On a packet socket 0 means that the peer has closed its end.
        if (got == 0) {
            return ReceiveResult::Closed;
        }
        return ReceiveResult::Received;
    }
}

HelloResult SayHello(int fd, const std::string& place, Reply& answer,
                     std::chrono::milliseconds limit, std::chrono::microseconds watch,
                     const std::vector<std::uint8_t>& behind) {
    Request hello;
    hello.type = MessageType::Hello;
    hello.oldestVersion = kOldestVersion;
    hello.newestVersion = kNewestVersion;
    hello.features = kNoFeatures;
    hello.text = place;
    // behind goes out only if the Hello was sent. Its reply is not read here; the caller has to
    // receive it after this returns.
    if (!SendPacket(fd, Encode(hello)) || (!behind.empty() && !SendPacket(fd, behind))) {
        return HelloResult::Lost;
    }
    // The watch comes on top of limit, which starts only in ReceivePacket.
    WatchFor(fd, watch);
    std::vector<std::uint8_t> packet;
    if (ReceivePacket(fd, packet, limit) != ReceiveResult::Received) {
        return HelloResult::Lost;
    }
    if (Parse(packet, answer) != ParseError::None || answer.type != MessageType::HelloReply) {
        return HelloResult::Garbled;
    }
    return HelloResult::Answered;
}

// Only Admitted is checked against the version: with this build's range of 1 to 1, Admitted with
// version 2 becomes NoCommonVersion, while Refused stays Refused whatever the version says.
Admission AdmissionOf(const Reply& answer) {
    if (answer.admission == Admission::Admitted &&
        (answer.version < kOldestVersion || answer.version > kNewestVersion)) {
        return Admission::NoCommonVersion;
    }
    return answer.admission;
}

}  // namespace pelvane::ipc
