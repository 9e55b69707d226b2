// The query for pelvanectl: a Hello, then a Query when admitted, on a connection of its own.
#include "service_query.h"

#include "service_socket.h"

#include <unistd.h>

#include <cstring>

namespace pelvane::ipc {
namespace {

using namespace std::chrono_literals;

// Asks the service for its state, and for its modules if wanted, over a connection closed on
// return. QueryService connects, says Hello, judges the admission and only then sends a Query, and
// each step that fails ends it with a state and usually a reason. This limit applies to each
// awaited answer separately, so a full query may wait for it twice.
constexpr auto kAnswerLimit = 5s;

// Owns the descriptor: it is closed once, on whichever return is taken. Copying is deleted because
// a copy would close the same number again.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

std::string Range(std::uint16_t oldest, std::uint16_t newest) {
    return std::to_string(oldest) + "-" + std::to_string(newest);
}

}  // namespace

ServiceState QueryService(std::vector<ModuleUse>* modules, std::string& reason) {
    reason.clear();
    const std::optional<std::string> path = ServiceSocketPath();
    if (!path) {
        return ServiceState::Absent;
    }
    int fd = -1;
    int error = 0;
    switch (Connect(*path, fd, error)) {
        case ConnectResult::Connected:
            break;
        case ConnectResult::Absent:
            // No reason is given here, whereas a connection that failed otherwise is also Absent
            // but with the error's text.
            return ServiceState::Absent;
        case ConnectResult::Denied:
            reason = "permission denied on " + *path;
            return ServiceState::Refused;
        case ConnectResult::Failed:
            reason = *path + ": " + std::strerror(error);
            return ServiceState::Absent;
    }
    // Made only once Connect has succeeded, since the destructor closes without testing for -1.
    const Connection connection(fd);
    const char* place = std::getenv(kModuleVariable);
    Reply answer;
    switch (SayHello(fd, place != nullptr ? place : "", answer, kAnswerLimit, kHelloWatch)) {
        case HelloResult::Answered:
            break;
        case HelloResult::Lost:
            reason = "the service did not answer";
            return ServiceState::Absent;
        // An answer that does not parse, or is not a HelloReply, is reported as a version
        // mismatch.
        case HelloResult::Garbled:
            reason = "the service's answer is not understood";
            return ServiceState::NoCommonVersion;
    }
    // Goes through AdmissionOf rather than answer.admission, which may say Admitted with a version
    // outside this build's range.
    switch (AdmissionOf(answer)) {
        case Admission::Admitted:
            break;
        case Admission::Refused:
            reason = answer.text;
            return ServiceState::Refused;
        case Admission::NoCommonVersion:
            reason = "the service speaks protocol versions " +
                     Range(answer.oldestVersion, answer.newestVersion) + ", this program " +
                     Range(kOldestVersion, kNewestVersion);
            return ServiceState::NoCommonVersion;
    }
    if (modules == nullptr) {
        return ServiceState::Admitted;
    }
    Request query;
    query.type = MessageType::Query;
    query.id = 1;
    std::vector<std::uint8_t> packet;
    Reply listed;
    // The order matters: each step uses what the one before it produced. The type is tested too,
    // because an ErrorReply also parses without error.
    if (!SendPacket(fd, Encode(query)) ||
        ReceivePacket(fd, packet, kAnswerLimit) != ReceiveResult::Received ||
        Parse(packet, listed) != ParseError::None || listed.type != MessageType::QueryReply) {
        reason = "the service did not answer the query";
        // The Hello already settled the admission, so the state stays Admitted; the reason tells
        // of the missing list, and *modules is left as it was.
        return ServiceState::Admitted;
    }
    *modules = std::move(listed.modules);
    return ServiceState::Admitted;
}

}  // namespace pelvane::ipc
