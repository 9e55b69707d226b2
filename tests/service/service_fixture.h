// The service's core run in the test's process over a driver of the test's own, and programs
// that speak the protocol to it directly, message by message.
#pragma once

#include <server.h>
#include <service_protocol.h>
#include <service_socket.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelvane::service::test {

using namespace std::chrono_literals;

// Generous: only a fault makes a test wait this long.
constexpr auto kBound = 10s;

inline constexpr ipc::ClassId kClass = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr DWORD kConfigure = 0x80942024;  // the generic driver's configuration request

// The threads of this process that the client started to read replies nobody else reads.
inline int ReceivingThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        count += std::getline(comm, name) && name == "pelvane-replies" ? 1 : 0;
    }
    return count;
}

// For a test's own small service: the reply to `request` begun (its id and handle), and whole
// when it is the first exchange's (admitted, this build's version, kClass served) or a listing
// (of nothing). False for any other request, whose answer the service makes itself.
inline bool StartReply(const ipc::Request& request, ipc::Reply& reply) {
    reply = {};
    reply.id = request.id;
    reply.handle = request.handle;
    switch (request.type) {
        case ipc::MessageType::Hello:
            reply.type = ipc::MessageType::HelloReply;
            reply.version = ipc::kNewestVersion;
            reply.classes = {kClass};
            return true;
        case ipc::MessageType::ListInstances:
            reply.type = ipc::MessageType::InstancesReply;
            return true;
        default:
            return false;
    }
}

// One device of the fake driver: like the module, every write is a command whose reply (the
// written bytes) replaces any reply still unread, and a read takes the reply waiting. Unless
// told to stay silent, a read is answered as soon as a reply waits. Told to queue its replies,
// it keeps each unread one, as an endpoint whose buffer holds a reply the host did not read.
class FakeDevice {
public:
    void Write(winapi::IoRequestPtr request) {
        std::vector<winapi::IoRequestPtr> answered;
        {
            std::lock_guard lock(mutex_);
            const auto* bytes = static_cast<const std::uint8_t*>(request->input());
            std::vector<std::uint8_t> command(bytes, bytes + request->inputLength());
            written_.push_back(command);
            if (queuesReplies_) {
                queued_.push_back(std::move(command));
            } else {
                reply_ = std::move(command);
            }
            answered = TakeAnsweredLocked();
        }
        request->Complete(ERROR_SUCCESS, request->inputLength());
        Answer(answered);
    }

    void Read(winapi::IoRequestPtr request) {
        std::vector<winapi::IoRequestPtr> answered;
        {
            std::lock_guard lock(mutex_);
            reads_.push_back(request);
            ++readsSeen_;
            answered = TakeAnsweredLocked();
        }
        Answer(answered);
        seen_.notify_all();
    }

    ~FakeDevice() {
        for (std::thread& late : late_) {
            late.join();
        }
    }

    void Cancel(const winapi::IoRequest& request) {
        winapi::IoRequestPtr cancelled;
        {
            std::lock_guard lock(mutex_);
            for (auto each = reads_.begin(); each != reads_.end(); ++each) {
                if (each->get() == &request) {
                    cancelled = *each;
                    reads_.erase(each);
                    ++cancelled_;
                    // A reply held until its read was given up comes right after, to the
                    // next read.
                    silent_ = silent_ && !speaksAfterCancel_;
                    break;
                }
            }
        }
        if (cancelled && cancelLater_) {
            // As a host that gives a cancelled transfer back a moment later, on its own thread.
            std::lock_guard lock(mutex_);
            late_.emplace_back([cancelled] {
                std::this_thread::sleep_for(50ms);
                cancelled->Complete(ERROR_OPERATION_ABORTED, 0);
            });
        } else if (cancelled) {
            cancelled->Complete(ERROR_OPERATION_ABORTED, 0);
        }
        seen_.notify_all();
    }

    // Unplugged, every request fails as on a device that left; plugged in again, it is a new
    // device that has not been configured.
    void SetUnplugged(bool unplugged) { unplugged_ = unplugged; }
    bool unplugged() const { return unplugged_; }

    void SetCancelLater(bool later) {
        std::lock_guard lock(mutex_);
        cancelLater_ = later;
    }

    void Configure(winapi::IoRequestPtr request) {
        {
            std::lock_guard lock(mutex_);
            ++configurations_;
        }
        request->Complete(ERROR_SUCCESS, 0);
    }

    void SetQueuesReplies(bool queues) {
        std::lock_guard lock(mutex_);
        queuesReplies_ = queues;
    }
    // Silent until a read is cancelled: a reply that comes just after its program stopped
    // waiting for it.
    void SetSilentUntilACancel() {
        std::lock_guard lock(mutex_);
        silent_ = true;
        speaksAfterCancel_ = true;
    }

    void SetSilent(bool silent) {
        std::vector<winapi::IoRequestPtr> answered;
        {
            std::lock_guard lock(mutex_);
            silent_ = silent;
            answered = TakeAnsweredLocked();
        }
        Answer(answered);
    }

    // Waits until `count` reads have reached the device in all.
    bool AwaitReads(int count) {
        std::unique_lock lock(mutex_);
        return seen_.wait_for(lock, kBound, [&] { return readsSeen_ >= count; });
    }
    bool AwaitCancelled(int count) {
        std::unique_lock lock(mutex_);
        return seen_.wait_for(lock, kBound, [&] { return cancelled_ >= count; });
    }

    std::vector<std::vector<std::uint8_t>> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    int configurations() {
        std::lock_guard lock(mutex_);
        return configurations_;
    }

private:
    std::vector<winapi::IoRequestPtr> TakeAnsweredLocked() {
        std::vector<winapi::IoRequestPtr> answered;
        if (!silent_ && !queued_.empty() && !reads_.empty()) {
            answered.push_back(reads_.front());
            reads_.pop_front();
            pendingReply_ = std::move(queued_.front());
            queued_.pop_front();
        } else if (!silent_ && reply_ && !reads_.empty()) {
            answered.push_back(reads_.front());
            reads_.pop_front();
            pendingReply_ = std::move(*reply_);
            reply_.reset();
        }
        return answered;
    }

    void Answer(const std::vector<winapi::IoRequestPtr>& answered) {
        for (const auto& read : answered) {
            std::vector<std::uint8_t> reply;
            {
                std::lock_guard lock(mutex_);
                reply = std::move(pendingReply_);
            }
            const std::size_t placed = std::min<std::size_t>(reply.size(), read->outputLength());
            std::memcpy(read->output(), reply.data(), placed);
            read->Complete(ERROR_SUCCESS, static_cast<DWORD>(placed));
        }
    }

    std::mutex mutex_;
    std::condition_variable seen_;
    std::atomic<bool> unplugged_ = false;
    bool silent_ = false;
    bool cancelLater_ = false;
    bool queuesReplies_ = false;
    bool speaksAfterCancel_ = false;
    std::vector<std::thread> late_;
    std::optional<std::vector<std::uint8_t>> reply_;
    std::deque<std::vector<std::uint8_t>> queued_;
    std::vector<std::uint8_t> pendingReply_;
    std::deque<winapi::IoRequestPtr> reads_;
    std::vector<std::vector<std::uint8_t>> written_;
    int readsSeen_ = 0;
    int cancelled_ = 0;
    int configurations_ = 0;
};

class FakeDriver final : public winapi::Driver {
public:
    explicit FakeDriver(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& name : names_) {
            devices_[name] = std::make_shared<FakeDevice>();
        }
    }

    std::vector<std::string> ListInstances() override { return names_; }

    DWORD Open(const std::string& name, std::unique_ptr<winapi::DeviceFile>& file) override {
        const auto found = devices_.find(name);
        if (found == devices_.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        file = std::make_unique<File>(*this, found->second);
        ++open_;
        return ERROR_SUCCESS;
    }

    FakeDevice& device(const std::string& name) { return *devices_.at(name); }
    // Handles whose Closed the service has called, and files still alive.
    int closed() const { return closed_; }
    int open() const { return open_; }

private:
    class File final : public winapi::DeviceFile {
    public:
        File(FakeDriver& driver, std::shared_ptr<FakeDevice> device)
            : driver_(driver), device_(std::move(device)) {}
        ~File() override { --driver_.open_; }
        void DeviceControl(winapi::IoRequestPtr request) override {
            if (device_->unplugged()) {
                request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
            } else if (request->code() == kConfigure) {
                device_->Configure(std::move(request));
            } else {
                request->Complete(ERROR_SUCCESS, 0);
            }
        }
        void Read(winapi::IoRequestPtr request) override { device_->Read(std::move(request)); }
        void Write(winapi::IoRequestPtr request) override { device_->Write(std::move(request)); }
        void Cancel(const winapi::IoRequest& request) override { device_->Cancel(request); }
        void Closed() override { ++driver_.closed_; }

    private:
        FakeDriver& driver_;
        const std::shared_ptr<FakeDevice> device_;
    };

    const std::vector<std::string> names_;
    std::map<std::string, std::shared_ptr<FakeDevice>> devices_;
    std::atomic<int> closed_{0};
    std::atomic<int> open_{0};
};

// A listening SOCK_SEQPACKET socket in a temporary directory of its own, removed with it.
class ListeningSocket {
public:
    explicit ListeningSocket(int backlog) {
        char pattern[] = "/tmp/pelvaned-test-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        path_ = directory_ + "/socket";
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    ~ListeningSocket() {
        ::close(fd_);
        std::filesystem::remove_all(directory_);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
    int fd_ = -1;
};

// The server on a socket of its own in a temporary directory, serving until destroyed.
class RunningService {
public:
    explicit RunningService(ServiceSetup setup) : server_(std::move(setup)), listening_(16) {
        EXPECT_EQ(::pipe(stop_), 0);
        thread_ = std::thread([this] { server_.Serve(listening_.fd(), stop_[0]); });
    }
    ~RunningService() { Stop(); }

    const std::string& path() const { return listening_.path(); }

    // Asks the server to stop and waits until Serve has returned.
    void Stop() {
        if (thread_.joinable()) {
            [[maybe_unused]] const ssize_t written = ::write(stop_[1], "x", 1);
            thread_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
    }

private:
    Server server_;
    ListeningSocket listening_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

inline ServiceSetup SetupFor(FakeDriver& driver) {
    ServiceSetup setup;
    setup.classes.push_back({kClass, &driver});
    return setup;
}

// A program speaking the protocol itself.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        int error = 0;
        EXPECT_EQ(ipc::Connect(path, fd_, error), ipc::ConnectResult::Connected) << error;
    }
    ~RawClient() { Disconnect(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Disconnect() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    void SendRaw(const std::vector<std::uint8_t>& packet) {
        ASSERT_EQ(::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(packet.size()));
    }
    void Send(ipc::Request request) { SendRaw(ipc::Encode(request)); }

    // The next reply; a reply of type ErrorReply with error 0xFFFFFFFF when none came.
    ipc::Reply Next(std::chrono::milliseconds limit = kBound) {
        std::vector<std::uint8_t> packet;
        ipc::Reply reply;
        reply.error = 0xFFFFFFFF;
        if (ipc::ReceivePacket(fd_, packet, limit) == ipc::ReceiveResult::Received) {
            EXPECT_EQ(ipc::Parse(packet, reply), ipc::ParseError::None);
        }
        return reply;
    }

    // The reply to request `id`; replies to others that come first are kept for later.
    ipc::Reply ReplyTo(std::uint32_t id, std::chrono::milliseconds limit = kBound) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto each = kept_.begin(); each != kept_.end(); ++each) {
                if (each->id == id) {
                    ipc::Reply reply = std::move(*each);
                    kept_.erase(each);
                    return reply;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                ipc::Reply none;
                none.error = 0xFFFFFFFF;
                return none;
            }
            ipc::Reply reply = Next(left);
            if (reply.error == 0xFFFFFFFF && reply.type == ipc::MessageType::ErrorReply) {
                return reply;
            }
            kept_.push_back(std::move(reply));
        }
    }

    ipc::Reply Hello(std::uint16_t oldest = ipc::kOldestVersion,
                     std::uint16_t newest = ipc::kNewestVersion, const std::string& place = {}) {
        ipc::Request hello;
        hello.type = ipc::MessageType::Hello;
        hello.id = NextId();
        hello.oldestVersion = oldest;
        hello.newestVersion = newest;
        hello.text = place;
        Send(hello);
        return ReplyTo(hello.id);
    }

    ipc::Reply Open(const std::string& name) {
        ipc::Request open;
        open.type = ipc::MessageType::Open;
        open.id = NextId();
        open.classId = kClass;
        open.text = name;
        Send(open);
        return ReplyTo(open.id);
    }

    // Starts a request on a handle and returns its id.
    std::uint32_t Start(ipc::MessageType type, std::uint32_t handle,
                        std::vector<std::uint8_t> data = {}, std::uint32_t length = 0,
                        std::uint32_t code = 0) {
        ipc::Request request;
        request.type = type;
        request.id = NextId();
        request.handle = handle;
        request.data = std::move(data);
        request.length = length;
        request.code = code;
        Send(request);
        return request.id;
    }

    ipc::Reply Call(ipc::MessageType type, std::uint32_t handle,
                    std::vector<std::uint8_t> data = {}, std::uint32_t length = 0,
                    std::uint32_t code = 0) {
        return ReplyTo(Start(type, handle, std::move(data), length, code));
    }

    std::uint32_t NextId() { return ++lastId_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint32_t lastId_ = 0;
    std::vector<ipc::Reply> kept_;
};

}  // namespace pelvane::service::test
