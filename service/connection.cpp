// One program's connection: its messages parsed and answered, its handles mapped onto the
// driver's files, its reads and writes passed through the devices' turns. Every fault of the
// program ends in an error reply or the end of its connection, never of the service.
#include "connection.h"

#include "log.h"

#include <requests.h>
#include <service_socket.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <set>
#include <thread>
#include <utility>

namespace pelvane::service {
namespace {

using namespace std::chrono_literals;

// What one program may hold at once: beyond, its requests are refused (ERROR_BUSY).
constexpr std::size_t kMaxHandles = 64;
constexpr std::size_t kMaxRequests = 256;
// The buffers its requests under way may hold together, so that no program can make the
// service hold its memory hostage (256 requests of 64 KiB would be 16 MiB).
constexpr std::size_t kMaxBytesUnderWay = 1 << 20;
// Replies a program leaves unread before its connection is ended: it is not reading.
constexpr std::size_t kMaxUnsent = 1024;
// How long the end of a connection waits for the device to end its requests; a control
// request ends within 5 s, a cancelled transfer at once.
constexpr auto kEndLimit = 10s;
// After a request, how long the connection's thread looks for the program's next one before it
// sleeps: a program sends its next request a few microseconds after an answer, sooner than a
// sleeping thread is woken, which would otherwise be paid on every step of an exchange.
constexpr auto kNextRequestWatch = 200us;

std::atomic<ConnectionKey> lastKey{0};
// Handle numbers are unique in the whole service, so that one program's handle is never valid
// on another's connection.
std::atomic<std::uint32_t> lastHandle{0};

// A device's bytes as the log shows them: "55 AA 5F".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace

// Replies on their way to the program, from any thread; the connection's thread sends them.
class Outbox {
public:
    Outbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Outbox() {
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    int wakeFd() const { return wake_; }

    // Sends at once when nothing waits before it and the socket takes it, on the calling
    // thread; otherwise the connection's thread sends it when the socket can take it. A
    // completion sent from another thread (the host's) wakes the connection's thread too, to
    // look for the program's next request, which follows soon after.
    void Push(std::vector<std::uint8_t> packet) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            if (packets_.empty() && fd_ >= 0 && !overflowed_) {
                const ssize_t sent =
                    ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent == static_cast<ssize_t>(packet.size())) {
                    if (std::this_thread::get_id() != owner_) {
                        Wake();
                    }
                    return;
                }
                if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    overflowed_ = true;  // broken: the connection's thread ends it
                }
            }
            if (packets_.size() >= kMaxUnsent) {
                overflowed_ = true;
            } else if (!overflowed_) {
                packets_.push_back(std::move(packet));
            }
        }
        Wake();
    }

    // The connection's socket, for sending at once, and the thread that serves it.
    void Attach(int fd, std::thread::id owner) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        owner_ = owner;
    }

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }

    void Drain() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
    }

    // Sends what the socket takes now; false when the connection is broken or the program
    // left too much unread.
    bool Flush(int fd, bool& more) {
        std::lock_guard lock(mutex_);
        more = false;
        if (overflowed_) {
            return false;
        }
        while (!packets_.empty()) {
            const auto& packet = packets_.front();
            const ssize_t sent =
                ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                more = true;
                return true;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent != static_cast<ssize_t>(packet.size())) {
                return false;
            }
            packets_.pop_front();
        }
        return true;
    }

    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        fd_ = -1;
        packets_.clear();
    }

private:
    const int wake_;
    std::mutex mutex_;
    int fd_ = -1;
    std::thread::id owner_;
    std::deque<std::vector<std::uint8_t>> packets_;
    bool overflowed_ = false;
    bool closed_ = false;
};

// One handle a program opened: the driver's file, and what is under way on it. Closing it
// cancels everything under way; the file is let go of once nothing is under way any more and
// no call into it is running, as the I/O manager does for a handle in a program.
class ServiceHandle : public ReadSource, public std::enable_shared_from_this<ServiceHandle> {
public:
    ServiceHandle(std::uint32_t number, ConnectionKey owner,
                  std::unique_ptr<winapi::DeviceFile> file, std::shared_ptr<SharedDevice> device)
        : number_(number), owner_(owner), file_(std::move(file)), device_(std::move(device)) {}

    std::uint32_t number() const { return number_; }
    ConnectionKey owner() const { return owner_; }
    SharedDevice& device() { return *device_; }
    const std::shared_ptr<SharedDevice>& sharedDevice() const { return device_; }

    bool Begin(const std::shared_ptr<ServiceRequest>& request) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        underWay_.insert(request);
        return true;
    }

    // Calls into the file; the file is never let go of during the call. Once it has been let
    // go of, nothing is under way on it and there is nothing to call.
    template <typename Call>
    void Dispatch(Call&& call) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            ++dispatching_;
        }
        call(*file_);
        bool finish = false;
        {
            std::lock_guard lock(mutex_);
            --dispatching_;
            finish = TakeFinishLocked();
        }
        if (finish) {
            Finish();
        }
    }

    void RequestEnded(const ServiceRequest* request) {
        bool finish = false;
        std::shared_ptr<ServiceRequest> ended;
        {
            std::lock_guard lock(mutex_);
            const auto found =
                std::find_if(underWay_.begin(), underWay_.end(),
                             [&](const auto& each) { return each.get() == request; });
            if (found != underWay_.end()) {
                ended = *found;  // released after the lock, which the request may not need
                underWay_.erase(found);
            }
            finish = TakeFinishLocked();
        }
        if (finish) {
            Finish();
        }
    }

    // Cancels everything under way; `closed` runs once the file has been let go of.
    void Close(std::function<void()> closed);

    // --- ReadSource
    std::shared_ptr<TurnRequest> MakeDrain(std::uint32_t length) override;

private:
    bool TakeFinishLocked() {
        if (closed_ && !finished_ && underWay_.empty() && dispatching_ == 0) {
            finished_ = true;
            return true;
        }
        return false;
    }

    void Finish() {
        // The device closes the file, or keeps it for its hold when it was the last one.
        device_->LetGo(owner_, std::move(file_));
        std::function<void()> closed = std::move(closed_callback_);
        if (closed) {
            closed();
        }
    }

    const std::uint32_t number_;
    const ConnectionKey owner_;
    std::unique_ptr<winapi::DeviceFile> file_;
    const std::shared_ptr<SharedDevice> device_;

    std::mutex mutex_;
    std::set<std::shared_ptr<ServiceRequest>> underWay_;
    int dispatching_ = 0;
    bool closed_ = false;
    bool finished_ = false;
    std::function<void()> closed_callback_;
};

// A request of a program on one of its handles, with buffers of its own: the completion
// carries the bytes back in a reply.
class ServiceRequest final : public winapi::IoRequest,
                             public TurnRequest,
                             public std::enable_shared_from_this<ServiceRequest> {
public:
    ServiceRequest(const ipc::Request& message, std::shared_ptr<ServiceHandle> handle,
                   std::shared_ptr<Outbox> outbox)
        : kind_(message.type == ipc::MessageType::Control ? Kind::Control
                : message.type == ipc::MessageType::Read  ? Kind::Read
                                                          : Kind::Write),
          code_(message.code),
          id_(message.id),
          input_(message.data),
          output_(kind_ == Kind::Write ? 0 : message.length),
          handle_(std::move(handle)),
          outbox_(std::move(outbox)) {}

    // A read of the service's own (no outbox): it drains the handle's endpoint.
    ServiceRequest(std::uint32_t length, std::shared_ptr<ServiceHandle> handle)
        : kind_(Kind::Read), code_(0), id_(0), output_(length), handle_(std::move(handle)) {}

    Kind kind() const override { return kind_; }
    DWORD code() const override { return code_; }
    const void* input() const override { return input_.empty() ? nullptr : input_.data(); }
    DWORD inputLength() const override { return static_cast<DWORD>(input_.size()); }
    void* output() const override {
        return output_.empty() ? nullptr : const_cast<std::uint8_t*>(output_.data());
    }
    DWORD outputLength() const override { return static_cast<DWORD>(output_.size()); }

    void Complete(DWORD error, DWORD bytes) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
        }
        ipc::Reply reply;
        reply.type = ipc::MessageType::Completion;
        reply.id = id_;
        reply.handle = handle_->number();
        reply.error = error;
        reply.bytes = bytes;
        if (kind_ != Kind::Write) {
            const std::size_t placed = std::min<std::size_t>(bytes, output_.size());
            reply.data.assign(output_.begin(),
                              output_.begin() + static_cast<std::ptrdiff_t>(placed));
            reply.bytes = static_cast<std::uint32_t>(placed);
        }
        // The device's state first: the program may start its next request as soon as it has
        // the reply, and that request must find this one's turn over, its configuration known.
        if (error == ERROR_DEVICE_NOT_CONNECTED) {
            handle_->device().MarkGone();
        }
        if (appliesConfiguration_) {
            handle_->device().ConfigurationEnded(input_, error == ERROR_SUCCESS);
        }
        if (kind_ != Kind::Control) {
            handle_->device().Ended(*this, reply.bytes);
        }
        if (outbox_) {
            outbox_->Push(ipc::Encode(reply));
        } else if (!reply.data.empty()) {
            Log("late reply on " + Escaped(handle_->device().instance()) + " discarded before " +
                "the next program's turn: " + Hex(reply.data));
        }
        handle_->RequestEnded(this);
    }

    // --- TurnRequest
    ConnectionKey owner() const override { return handle_->owner(); }
    bool isRead() const override { return kind_ == Kind::Read; }
    std::uint32_t readLength() const override { return static_cast<std::uint32_t>(output_.size()); }
    std::weak_ptr<ReadSource> readSource() const override { return handle_; }
    void Dispatch() override {
        bool start = false;
        {
            // Cancelled after it was given the turn and before it started: it never reaches
            // the device, which would not know it. Once started, a cancellation waits until
            // the driver has it, and is passed on then.
            std::lock_guard lock(mutex_);
            start = !cancelBeforeDispatch_;
            dispatched_ = start;
            dispatching_ = start;
        }
        if (!start) {
            Complete(ERROR_OPERATION_ABORTED, 0);
            return;
        }
        auto self = shared_from_this();
        handle_->Dispatch([&](winapi::DeviceFile& file) {
            if (kind_ == Kind::Control) {
                file.DeviceControl(self);
            } else if (kind_ == Kind::Read) {
                file.Read(self);
            } else {
                file.Write(self);
            }
        });
        bool cancel = false;
        {
            std::lock_guard lock(mutex_);
            dispatching_ = false;
            cancel = cancelAfterDispatch_ && !ended_;
        }
        if (cancel) {
            handle_->Dispatch([&](winapi::DeviceFile& file) { file.Cancel(*this); });
        }
    }
    void CancelOnDevice() override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return;
            }
            if (!dispatched_) {
                cancelBeforeDispatch_ = true;
                return;
            }
            if (dispatching_) {
                cancelAfterDispatch_ = true;
                return;
            }
        }
        auto self = shared_from_this();
        handle_->Dispatch([&](winapi::DeviceFile& file) {
            bool ended = false;
            {
                std::lock_guard lock(mutex_);
                ended = ended_;
            }
            if (!ended) {
                file.Cancel(*this);
            }
        });
    }
    void EndUnsent(std::uint32_t error) override { Complete(error, 0); }

    // The program, or the end of its handle, asks for the end: a transfer is taken out of the
    // turn's queue or cancelled on the device; control requests end when the device answers.
    void Cancel() {
        if (kind_ != Kind::Control) {
            handle_->device().Cancel(shared_from_this());
        }
    }

    void SetAppliesConfiguration() { appliesConfiguration_ = true; }
    std::uint32_t handleNumber() const { return handle_->number(); }

private:
    const Kind kind_;
    const DWORD code_;
    const std::uint32_t id_;
    const std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    const std::shared_ptr<ServiceHandle> handle_;
    const std::shared_ptr<Outbox> outbox_;
    bool appliesConfiguration_ = false;

    std::mutex mutex_;
    bool ended_ = false;
    bool dispatched_ = false;
    bool dispatching_ = false;
    bool cancelBeforeDispatch_ = false;
    bool cancelAfterDispatch_ = false;
};

void ServiceHandle::Close(std::function<void()> closed) {
    std::vector<std::shared_ptr<ServiceRequest>> cancel;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        closed_callback_ = std::move(closed);
        cancel.assign(underWay_.begin(), underWay_.end());
    }
    for (const auto& request : cancel) {
        request->Cancel();
    }
    bool finish = false;
    {
        std::lock_guard lock(mutex_);
        finish = TakeFinishLocked();
    }
    if (finish) {
        Finish();
    }
}

std::shared_ptr<TurnRequest> ServiceHandle::MakeDrain(std::uint32_t length) {
    auto drain = std::make_shared<ServiceRequest>(length, shared_from_this());
    if (!Begin(drain)) {
        return nullptr;
    }
    return drain;
}

ClientConnection::ClientConnection(Server& server, int fd)
    : server_(server), fd_(fd), peer_(fd), key_(++lastKey), outbox_(std::make_shared<Outbox>()) {}

ClientConnection::~ClientConnection() {
    ::close(fd_);
}

void ClientConnection::Stop() {
    stopping_ = true;
    outbox_->Wake();
}

std::vector<std::string> ClientConnection::Holding() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [device, count] : devices_) {
        if (std::find(names.begin(), names.end(), device->instance()) == names.end()) {
            names.push_back(device->instance());
        }
    }
    return names;
}

void ClientConnection::Run() {
    outbox_->Attach(fd_, std::this_thread::get_id());
    std::vector<std::uint8_t> packet;
    bool more = false;
    bool broken = false;
    bool handled = false;
    while (!stopping_ && !broken) {
        pollfd waiting[2] = {{fd_, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0},
                             {outbox_->wakeFd(), POLLIN, 0}};
        if (std::exchange(handled, false)) {
            const auto until = Clock::now() + kNextRequestWatch;
            while (::poll(waiting, 2, 0) == 0 && Clock::now() < until) {
            }
        }
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((waiting[1].revents & POLLIN) != 0) {
            outbox_->Drain();
            handled = true;  // a completion went out: the program's next request follows
        }
        if (!outbox_->Flush(fd_, more)) {
            break;
        }
        if ((waiting[0].revents & POLLIN) != 0) {
            const ssize_t got = ipc::TakePacket(fd_, packet, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            Handle(packet);
            handled = true;
        } else if ((waiting[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            broken = true;
        }
    }
    EndEverything(stopping_);
}

void ClientConnection::EndEverything(bool sendRest) {
    for (auto& [number, handle] : handles_) {
        handle->Close([self = shared_from_this(), device = handle->sharedDevice()] {
            self->HandleEnded(device);
        });
    }
    handles_.clear();
    requests_.clear();
    {
        std::unique_lock lock(mutex_);
        if (!handleEnded_.wait_for(lock, kEndLimit, [this] { return openHandles_ == 0; })) {
            Log("program " + std::to_string(peer_.pid()) +
                ": requests still under way after its connection ended");
        }
    }
    if (sendRest) {
        // The completions of what was under way, for a program that is still there.
        bool more = true;
        const auto deadline = Clock::now() + 1s;
        while (more && Clock::now() < deadline) {
            if (!outbox_->Flush(fd_, more)) {
                break;
            }
            if (more) {
                pollfd writable{fd_, POLLOUT, 0};
                ::poll(&writable, 1, 100);
            }
        }
    }
    outbox_->Close();
}

void ClientConnection::HandleEnded(const std::shared_ptr<SharedDevice>& device) {
    bool left = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = devices_.find(device); found != devices_.end() && --found->second == 0) {
            devices_.erase(found);
            left = true;
        }
        --openHandles_;
    }
    // Its last handle on the device closed: whatever turn it held or waited for is given up.
    if (left) {
        device->Leave(key_);
    }
    handleEnded_.notify_all();
}

void ClientConnection::Send(const ipc::Reply& reply) {
    outbox_->Push(ipc::Encode(reply));
}

void ClientConnection::Refuse(const ipc::Request& request, std::uint32_t error) {
    ipc::Reply reply;
    reply.type = ipc::MessageType::ErrorReply;
    reply.id = request.id;
    reply.handle = request.handle;
    reply.error = error;
    Send(reply);
}

void ClientConnection::Handle(const std::vector<std::uint8_t>& packet) {
    ipc::Request request;
    switch (ipc::Parse(packet, request)) {
        case ipc::ParseError::None:
            break;
        case ipc::ParseError::TooLong:
            Refuse(request, ERROR_BAD_LENGTH);
            return;
        case ipc::ParseError::UnknownType:
            Refuse(request, ERROR_INVALID_FUNCTION);
            return;
        default:
            Refuse(request, ERROR_INVALID_PARAMETER);
            return;
    }
    if (request.type == ipc::MessageType::Hello) {
        Hello(request);
        return;
    }
    if (!admitted_) {
        Refuse(request, ERROR_ACCESS_DENIED);
        return;
    }
    switch (request.type) {
        case ipc::MessageType::ListInstances:
            ListInstances(request);
            return;
        case ipc::MessageType::Open:
            Open(request);
            return;
        case ipc::MessageType::Control:
        case ipc::MessageType::Read:
        case ipc::MessageType::Write:
            StartRequest(request);
            return;
        case ipc::MessageType::Cancel:
            Cancel(request);
            return;
        case ipc::MessageType::Close:
            Close(request);
            return;
        case ipc::MessageType::Query:
            Query(request);
            return;
        default:
            Refuse(request, ERROR_INVALID_FUNCTION);
            return;
    }
}

void ClientConnection::Hello(const ipc::Request& request) {
    if (greeted_) {
        Refuse(request, ERROR_INVALID_FUNCTION);
        return;
    }
    greeted_ = true;
    const ServiceSetup& setup = server_.setup();
    ipc::Reply reply;
    reply.type = ipc::MessageType::HelloReply;
    reply.id = request.id;
    reply.oldestVersion = setup.oldestVersion;
    reply.newestVersion = setup.newestVersion;
    reply.features = ipc::kNoFeatures;
    for (const ServedClass& served : setup.classes) {
        reply.classes.push_back(served.id);
    }
    // Only for the log: the program's name may still be being read.
    const auto who = [this] {
        return "program " + std::to_string(peer_.pid()) + " (" + Escaped(peer_.program()) +
               ", uid " + std::to_string(peer_.uid()) + ")";
    };
    Verdict decision{true, {}};
    if (setup.judge) {
        decision = setup.judge(fd_);
    }
    reply.version = ipc::PickVersion(request.oldestVersion, request.newestVersion,
                                     setup.oldestVersion, setup.newestVersion);
    if (!decision.allowed) {
        reply.admission = ipc::Admission::Refused;
        reply.text = decision.reason;
        Log(who() + " refused: " + Escaped(decision.reason));
    } else if (reply.version == 0) {
        reply.admission = ipc::Admission::NoCommonVersion;
        Log(who() + " speaks protocol versions " + std::to_string(request.oldestVersion) + "-" +
            std::to_string(request.newestVersion) + ": none in common");
    } else {
        reply.admission = ipc::Admission::Admitted;
        admitted_ = true;
        place_ = request.text;
    }
    Send(reply);
}

winapi::Driver* ClientConnection::DriverOf(const ipc::ClassId& id) const {
    for (const ServedClass& served : server_.setup().classes) {
        if (served.id == id) {
            return served.driver;
        }
    }
    return nullptr;
}

bool ClientConnection::OffersInstance(const std::string& instance) const {
    if (place_.empty()) {
        return true;
    }
    const auto& placeOf = server_.setup().placeOf;
    return placeOf && placeOf(instance) == place_;
}

void ClientConnection::ListInstances(const ipc::Request& request) {
    ipc::Reply reply;
    reply.type = ipc::MessageType::InstancesReply;
    reply.id = request.id;
    if (winapi::Driver* driver = DriverOf(request.classId)) {
        for (std::string& name : driver->ListInstances()) {
            if (OffersInstance(name) && reply.names.size() < ipc::kMaxItems) {
                reply.names.push_back(std::move(name));
            }
        }
    }
    Send(reply);
}

void ClientConnection::Open(const ipc::Request& request) {
    ipc::Reply reply;
    reply.type = ipc::MessageType::OpenReply;
    reply.id = request.id;
    winapi::Driver* driver = DriverOf(request.classId);
    std::unique_ptr<winapi::DeviceFile> file;
    if (driver == nullptr || !OffersInstance(request.text)) {
        reply.error = ERROR_FILE_NOT_FOUND;
    } else if (handles_.size() >= kMaxHandles) {
        reply.error = ERROR_BUSY;
    } else {
        reply.error = driver->Open(request.text, file);
        if (reply.error == ERROR_SUCCESS && !file) {
            reply.error = ERROR_GEN_FAILURE;
        }
    }
    if (reply.error == ERROR_SUCCESS) {
        std::shared_ptr<SharedDevice> device = server_.sharing().Join(request.text);
        device->AddUser(key_);
        const std::uint32_t number = ++lastHandle;
        handles_[number] = std::make_shared<ServiceHandle>(number, key_, std::move(file), device);
        {
            std::lock_guard lock(mutex_);
            ++devices_[device];
            ++openHandles_;
        }
        reply.handle = number;
    }
    Send(reply);
}

void ClientConnection::StartRequest(const ipc::Request& request) {
    const auto found = handles_.find(request.handle);
    if (found == handles_.end()) {
        Refuse(request, ERROR_INVALID_HANDLE);
        return;
    }
    std::erase_if(requests_, [](const auto& entry) { return entry.second.expired(); });
    if (requests_.contains(request.id)) {
        Refuse(request, ERROR_INVALID_PARAMETER);  // an id already under way
        return;
    }
    std::size_t bytes = request.data.size() + request.length;
    for (const auto& [id, entry] : requests_) {
        if (const auto underWay = entry.lock()) {
            bytes += underWay->inputLength() + underWay->outputLength();
        }
    }
    if (requests_.size() >= kMaxRequests || bytes > kMaxBytesUnderWay) {
        Refuse(request, ERROR_BUSY);
        return;
    }
    const std::shared_ptr<ServiceHandle>& handle = found->second;
    auto started = std::make_shared<ServiceRequest>(request, handle, outbox_);
    if (!handle->Begin(started)) {
        Refuse(request, ERROR_INVALID_HANDLE);
        return;
    }
    requests_[request.id] = started;
    if (request.type != ipc::MessageType::Control) {
        handle->device().Submit(started);
        return;
    }
    if (request.code == driver::RequestApplyConfiguration) {
        switch (handle->device().ChooseConfiguration(key_, request.data)) {
            case SharedDevice::Configuration::Done:
                started->Complete(ERROR_SUCCESS, 0);
                return;
            case SharedDevice::Configuration::Busy:
                started->Complete(ERROR_BUSY, 0);
                return;
            case SharedDevice::Configuration::Apply:
                started->SetAppliesConfiguration();
                break;
        }
    }
    started->Dispatch();
}

void ClientConnection::Cancel(const ipc::Request& request) {
    const auto found = requests_.find(request.target);
    if (found == requests_.end()) {
        return;  // ended already: its completion is on its way
    }
    if (auto started = found->second.lock(); started && started->handleNumber() == request.handle) {
        started->Cancel();
    }
}

void ClientConnection::Close(const ipc::Request& request) {
    const auto found = handles_.find(request.handle);
    if (found == handles_.end()) {
        Refuse(request, ERROR_INVALID_HANDLE);
        return;
    }
    std::shared_ptr<ServiceHandle> handle = std::move(found->second);
    handles_.erase(found);
    ipc::Reply reply;
    reply.type = ipc::MessageType::CloseReply;
    reply.id = request.id;
    reply.handle = request.handle;
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(mutex_);
        turn = ++closes_;
        closing_.push_back({turn, std::move(reply), false});
    }
    // The answer goes once the driver has let go of the file, so that a program closing its
    // last handle finds the device released (a kernel driver given back) when it returns; and
    // after the answers to the closes before it, so that a program may close its other handles
    // without waiting and still find the device released when its last close is answered.
    handle->Close([self = shared_from_this(), device = handle->sharedDevice(), turn] {
        self->HandleEnded(device);
        self->CloseEnded(turn);
    });
}

void ClientConnection::CloseEnded(std::uint64_t turn) {
    std::vector<ipc::Reply> answers;
    {
        std::lock_guard lock(mutex_);
        for (Closing& each : closing_) {
            each.ended = each.ended || each.turn == turn;
        }
        while (!closing_.empty() && closing_.front().ended) {
            answers.push_back(std::move(closing_.front().reply));
            closing_.pop_front();
        }
    }
    for (const ipc::Reply& answer : answers) {
        Send(answer);
    }
}

void ClientConnection::Query(const ipc::Request& request) {
    ipc::Reply reply;
    reply.type = ipc::MessageType::QueryReply;
    reply.id = request.id;
    reply.modules = server_.Describe();
    Send(reply);
}

}  // namespace pelvane::service
