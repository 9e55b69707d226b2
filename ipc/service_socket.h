// Reaching the service: which socket, connecting to it, and sending and receiving one packet.
// Shared by the service client in the Windows layer and by the query that pelvanectl makes.
#pragma once

#include "service_protocol.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace pelvane::ipc {

// The socket to try: PELVANE_SOCKET when set (empty: none, the driver runs in-process), else
// the default socket. Nothing when no service is to be used.
std::optional<std::string> ServiceSocketPath();

enum class ConnectResult {
    Connected,
    Absent,  // nothing there, or a socket nobody answers (ECONNREFUSED): a service that died
    Denied,  // the socket exists but this user may not connect to it
    Failed,  // anything else (the errno is given)
};

// A SOCK_SEQPACKET connection to `path`, close-on-exec; fd is -1 unless Connected.
ConnectResult Connect(const std::string& path, int& fd, int& error);

// Sends one packet whole; false with errno when the connection is gone or the packet too long.
bool SendPacket(int fd, const std::vector<std::uint8_t>& packet);

enum class ReceiveResult { Received, Closed, TimedOut, Failed };

// Returns once `fd` is readable, or after `span`, without sleeping: an answer due within a few
// tens of microseconds comes sooner than a sleeping thread is woken.
void WatchFor(int fd, std::chrono::microseconds span);

// Takes one packet waiting on `fd` into `packet`, as recv(2) with MSG_TRUNC and `flags` does,
// and returns what recv returned. A packet longer than kMaxMessageSize is taken as one of
// kMaxMessageSize + 1 bytes (the rest is dropped), which the parser refuses. Only the bytes
// received are written: the room for the longest packet is the thread's own, kept between
// calls, so that a short packet costs neither clearing nor fresh pages.
ssize_t TakePacket(int fd, std::vector<std::uint8_t>& packet, int flags = 0);

// Waits at most `limit` for one packet; a packet longer than kMaxMessageSize is received as
// one of kMaxMessageSize + 1 bytes (the rest is dropped), which the parser refuses.
ReceiveResult ReceivePacket(int fd, std::vector<std::uint8_t>& packet,
                            std::chrono::milliseconds limit);

// How long a Hello's answer is worth looking for (WatchFor) before the caller sleeps: the
// service wakes for a new connection before it answers, so a little longer than an answer.
inline constexpr std::chrono::microseconds kHelloWatch{300};

// A Hello with this build's versions and `place`, and the service's answer to it, looked for
// during `watch` before the caller sleeps. `behind`, when not empty, is sent right after the
// Hello, before its answer is awaited: a request the caller makes next anyway, whose answer
// follows the Hello's.
enum class HelloResult { Answered, Lost, Garbled };
HelloResult SayHello(int fd, const std::string& place, Reply& answer,
                     std::chrono::milliseconds limit, std::chrono::microseconds watch,
                     const std::vector<std::uint8_t>& behind = {});

// The admission a HelloReply gives a client of this build: the service's own judgement, and
// NoCommonVersion as well when it picked a version this build does not speak.
Admission AdmissionOf(const Reply& answer);

}  // namespace pelvane::ipc
