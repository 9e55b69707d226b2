// pelvanectl's words for what a module service answers to its first exchange: a refusal that
// names a group or not, hostile text in it, and a service of other protocol versions. The
// service here is a stand-in in the test's own process that gives one scripted answer.
#include "run_command.h"

#include <service_protocol.h>
#include <service_socket.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;

// Answers every connection's Hello with `answer`, until destroyed.
class ScriptedService {
public:
    // The socket is listening before the thread starts and before the constructor returns, so a
    // client may connect at once and waits in the queue until Serve accepts it.
    explicit ScriptedService(ipc::Reply answer) : answer_(std::move(answer)) {
        // mkdtemp needs a writable array. The short path matters too, since sun_path has room for
        // only about a hundred bytes.
        char pattern[] = "/tmp/pelvane-answers-XXXXXX";
        directory_ = mkdtemp(pattern);
        path_ = directory_ + "/socket";
        // This socket type keeps message boundaries, so a packet is received whole or not at all.
        listening_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the size into a zeroed array leaves the terminating
        // null in place.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listening_, 8) != 0) {
            // A fatal assertion returns from its function and cannot be used in a constructor. The
            // thread is started even so, which keeps the join in the destructor valid.
            ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
        }
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: Serve uses the descriptor until it sees the flag, so the thread is joined
    // before the socket is closed. An idle Serve notices within about 50 ms.
    ~ScriptedService() {
        stopping_ = true;
        thread_.join();
        close(listening_);
        std::filesystem::remove_all(directory_);
    }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    const std::string& path() const { return path_; }

private:
    void Serve() {
        while (!stopping_) {
            pollfd ready{listening_, POLLIN, 0};
            // The time limit lets the loop look at stopping_ again; a plain accept would block for
            // as long as no client came.
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            const int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Each connection gets at most one reply and is then closed. A packet that cannot be
            // parsed or is no Hello gets none.
            std::vector<std::uint8_t> packet;
            ipc::Request hello;
            if (ipc::ReceivePacket(fd, packet, 5000ms) == ipc::ReceiveResult::Received &&
                ipc::Parse(packet, hello) == ipc::ParseError::None &&
                hello.type == ipc::MessageType::Hello) {
                // The scripted answer serves every connection, so the request's id goes into a
                // copy.
                ipc::Reply reply = answer_;
                reply.id = hello.id;
                ipc::SendPacket(fd, ipc::Encode(reply));
            }
            close(fd);
        }
    }

    const ipc::Reply answer_;
    std::string directory_;
    std::string path_;
    int listening_ = -1;
    // Set by the test's thread and read by Serve, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The default range 1 to 1 is the one the program itself reports in the last case, while 7 to 9
// has no version in common with it.
ipc::Reply Answer(ipc::Admission admission, std::string text, std::uint16_t oldest = 1,
                  std::uint16_t newest = 1) {
    ipc::Reply reply;
    reply.type = ipc::MessageType::HelloReply;
    reply.admission = admission;
    reply.version = newest;
    reply.oldestVersion = oldest;
    reply.newestVersion = newest;
    reply.text = std::move(text);
    return reply;
}

struct AnswerCase {
    const char* name;
    ipc::Reply answer;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> messages;
};

TEST(PelvanectlOnAServicesAnswer, EachAnswerInWordsAndAStatus) {
    // A group name in quotes in the refusal is lifted out and put into fixed advice; without one,
    // the service's own text is shown. Either way an escape byte turns into '?': "go away\x1b[2J"
    // is printed as "go away?[2J". A refusal ends in status 2, a lack of common versions in 5.
    const AnswerCase cases[] = {
        {"a refusal naming its group",
         Answer(ipc::Admission::Refused,
                "uid 1000 is not a member of group 'operators' and has no active session on a "
                "local seat"),
         {"check"},
         2,
         {"pelvanectl: the module service refuses this user: it serves root, the members of "
          "group operators and the user at the machine's seat",
          "pelvanectl: to be served from anywhere, join group operators and log in again:",
          "  sudo usermod -a -G operators \"$USER\""}},
        {"a refusal for set",
         Answer(ipc::Admission::Refused, "uid 1000 is not a member of group 'operators'"),
         {"set", "1"},
         2,
         {"pelvanectl: the module service refuses this user: it serves root, the members of "
          "group operators and the user at the machine's seat",
          "pelvanectl: to be served from anywhere, join group operators and log in again:",
          "  sudo usermod -a -G operators \"$USER\""}},
        {"a refusal naming no group, shown harmless",
         Answer(ipc::Admission::Refused, "go away\x1b[2J"),
         {"list"},
         2,
         {"pelvanectl: the module service refuses this user: go away?[2J"}},
        {"a group name that would move the cursor",
         Answer(ipc::Admission::Refused, "not in group 'ops\x1b[H'"),
         {"check"},
         2,
         {"pelvanectl: the module service refuses this user: it serves root, the members of "
          "group ops?[H and the user at the machine's seat",
          "pelvanectl: to be served from anywhere, join group ops?[H and log in again:",
          "  sudo usermod -a -G ops?[H \"$USER\""}},
        {"other protocol versions",
         Answer(ipc::Admission::NoCommonVersion, "", 7, 9),
         {"check"},
         5,
         {"pelvanectl: the module service speaks no protocol version of this program: the "
          "service speaks protocol versions 7-9, this program 1-1"}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so each case has its own socket and answer.
        const ScriptedService service(c.answer);
        std::vector<std::string> command{PELVANECTL};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const CommandResult run = RunCommand(
            command, 30s, {"PELVANE_SOCKET=" + service.path(), "LANG=C.UTF-8", "LC_ALL="});
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.status, c.status) << run.output;
        // The whole list is compared, so an additional line fails the case as well as a missing
        // one.
        EXPECT_EQ(LinesAfter(run.output, ""), c.messages) << run.output;
    }
}

}  // namespace
}  // namespace pelvane::e2e
