// Fuzzes the service's message handling: any packets, sent on one connection to the service's
// core (over a driver whose requests all end at once), after a first exchange or without one;
// each packet is also parsed both ways, and what parses is encoded and parsed again unchanged.
//
// Input: a byte (bit 0: greet first), then packets until the input ends, each as its length
// (16 bits) and bytes. A Query after the last packet shows that the service handled them all.
#include "fuzz_input.h"

#include <server.h>
#include <service_protocol.h>
#include <service_socket.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using pelvane::fuzz::FuzzInput;
namespace ipc = pelvane::ipc;
namespace winapi = pelvane::winapi;

constexpr ipc::ClassId kClass = {7};

class AtOnceFile final : public winapi::DeviceFile {
public:
    void DeviceControl(winapi::IoRequestPtr request) override { End(*request); }
    void Read(winapi::IoRequestPtr request) override { End(*request); }
    void Write(winapi::IoRequestPtr request) override { End(*request); }
    void Cancel(const winapi::IoRequest&) override {}

private:
    static void End(winapi::IoRequest& request) {
        const DWORD bytes = std::min<DWORD>(request.outputLength(), 4);
        if (bytes > 0) {
            std::memset(request.output(), 0x5A, bytes);
        }
        request.Complete(ERROR_SUCCESS, bytes + request.inputLength());
    }
};

class AtOnceDriver final : public winapi::Driver {
public:
    std::vector<std::string> ListInstances() override { return {"usb-1-2"}; }
    DWORD Open(const std::string& name, std::unique_ptr<winapi::DeviceFile>& file) override {
        if (name != "usb-1-2") {
            return ERROR_FILE_NOT_FOUND;
        }
        file = std::make_unique<AtOnceFile>();
        return ERROR_SUCCESS;
    }
};

// One service for the whole run, on a socket of its own.
struct Service {
    Service() {
        char pattern[] = "/tmp/pelvaned-fuzz-XXXXXX";
        directory = ::mkdtemp(pattern);
        path = directory + "/socket";
        // The service lives until the process ends; its socket's folder goes with the run.
        std::atexit([] { std::filesystem::remove_all(directory); });
        listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 16) != 0 || ::pipe(stop) != 0) {
            std::abort();
        }
        pelvane::service::ServiceSetup setup;
        setup.classes.push_back({kClass, &driver});
        server = new pelvane::service::Server(std::move(setup));
        std::thread([this] { server->Serve(listening, stop[0]); }).detach();
    }

    static inline std::string directory;
    AtOnceDriver driver;
    pelvane::service::Server* server = nullptr;  // serves until the process ends
    std::string path;
    int listening = -1;
    int stop[2] = {-1, -1};
};

void CheckParsing(const std::vector<std::uint8_t>& packet) {
    ipc::Request request;
    if (ipc::Parse(packet, request) == ipc::ParseError::None) {
        ipc::Request again;
        if (ipc::Parse(ipc::Encode(request), again) != ipc::ParseError::None ||
            again.type != request.type || again.id != request.id ||
            again.handle != request.handle || again.text != request.text ||
            again.data != request.data || again.length != request.length) {
            std::abort();
        }
    }
    ipc::Reply reply;
    if (ipc::Parse(packet, reply) == ipc::ParseError::None) {
        ipc::Reply again;
        if (ipc::Parse(ipc::Encode(reply), again) != ipc::ParseError::None ||
            again.type != reply.type || again.names != reply.names || again.data != reply.data ||
            again.modules.size() != reply.modules.size()) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service* const service = new Service;
    FuzzInput in(data, size);
    const bool greet = (in.U8() & 1) != 0;
    std::vector<std::vector<std::uint8_t>> packets;
    while (!in.Empty()) {
        const std::vector<std::byte> bytes = in.Bytes(in.U16());
        packets.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
        CheckParsing(packets.back());
    }

    int fd = -1;
    int error = 0;
    if (ipc::Connect(service->path, fd, error) != ipc::ConnectResult::Connected) {
        std::abort();
    }
    ipc::Reply answer;
    if (greet && ipc::SayHello(fd, "", answer, 5s, 0us) != ipc::HelloResult::Answered) {
        std::abort();
    }
    for (const auto& packet : packets) {
        if (!packet.empty()) {
            ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        }
    }
    // Every packet got its answer or none, in order; the query's answer comes after them all,
    // within a bound, or the service has stalled.
    ipc::Request query;
    query.type = ipc::MessageType::Query;
    query.id = 0xFEEDF00D;
    ipc::SendPacket(fd, ipc::Encode(query));
    std::vector<std::uint8_t> packet;
    for (;;) {
        if (ipc::ReceivePacket(fd, packet, 5s) != ipc::ReceiveResult::Received) {
            std::abort();
        }
        ipc::Reply reply;
        if (ipc::Parse(packet, reply) != ipc::ParseError::None) {
            std::abort();  // the service sent what it cannot parse itself
        }
        if (reply.id == query.id && (reply.type == ipc::MessageType::QueryReply ||
                                     reply.type == ipc::MessageType::ErrorReply)) {
            break;
        }
    }
    ::close(fd);
    return 0;
}
