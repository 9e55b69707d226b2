// The service client: one SOCK_SEQPACKET connection per process, made at the first use, whose
// replies complete the requests they name, and a driver per class served whose files forward
// each request. A connection that breaks ends what is under way on it with
// ERROR_DEVICE_NOT_CONNECTED; the next listing or opening connects again.
#include "service_client.h"

#include "class_id.h"
#include "service_socket.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace pelvane::winapi {
namespace {

using namespace std::chrono_literals;

// How long a listing, an opening or a closing waits for its answer. The service answers them
// without waiting for a device, except a closing, which waits for the handle's transfers to
// be cancelled; the driver's longest request, a control request, ends within 5 s.
constexpr auto kAnswerLimit = 10s;

// How long a caller looks for its answer before it sleeps: the service answers what needs
// nothing of the device within tens of microseconds, sooner than a sleeping thread is woken.
constexpr auto kAnswerWatch = 80us;

// How long this thread looks for an answer (`span`, or not at all). Looking saves a wake-up but
// keeps a processor busy, and beside the program's other work that slows the work down more
// than it saves: the window, which opens the module on a thread of its own while it builds its
// forms, started 1-2 % later. Only the main thread looks: what it waits for, the program waits
// for.
std::chrono::microseconds WatchOnThisThread(std::chrono::microseconds span) {
    thread_local const bool mainThread = ::gettid() == ::getpid();
    return mainThread ? span : 0us;
}

// The receiving thread's name, as `ps -L` and /proc show it.
constexpr const char* kReceiverName = "pelvane-replies";

// The longest a reading thread waits for one packet before it looks again.
constexpr auto kLongestRead = std::chrono::milliseconds(24h);

// The id of the listing sent behind a Hello (the Hello's own is 0).
constexpr std::uint32_t kListingId = 1;

// Set on a thread while it delivers replies (the receiving thread, or a caller reading for
// itself): a completion it runs may not wait for a reply, which only this thread would read.
thread_local bool onReceiver = false;

// Sets onReceiver for a scope, and puts back what it was.
class Delivering {
public:
    Delivering() : was_(std::exchange(onReceiver, true)) {}
    ~Delivering() { onReceiver = was_; }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;

private:
    const bool was_;
};

// One connection. One thread at a time reads its socket: a caller waiting for its own answer,
// or for a request it started, while no other thread reads (it gets its answer without a
// hand-off between threads, and delivers whatever else comes meanwhile), or else the receiving
// thread, which reads what is under way while nobody else reads. That thread runs only while a
// request is left under way that no other thread reads: a program that only lists, opens and
// sends control requests never starts it, and one that waits for each of its requests has none
// left when it exits.
class Connection : public std::enable_shared_from_this<Connection>, public CompletionReader {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() override { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void ReadUntil(const std::function<bool()>& ended,
                   std::optional<std::chrono::steady_clock::time_point> deadline) override {
        std::unique_lock lock(mutex_);
        // Another thread reads, or this one delivers now: the request ends on that thread.
        if (reading_ || onReceiver) {
            return;
        }
        // Without a limit, this thread stops reading after kLongestRead and sleeps: what is
        // still under way then goes to the receiving thread.
        AwaitLocked(
            lock, [&] { return pending_.empty() || ended(); },
            deadline.value_or(std::chrono::steady_clock::now() + kLongestRead));
    }

    void ReadLater() override {
        std::lock_guard lock(mutex_);
        if (!dead_ && !reading_ && !pending_.empty()) {
            ReceiverLocked();
        }
    }

    // Whether the connection has broken. Nobody reads it while nothing is under way, so a
    // service that went meanwhile is noticed here: its socket reads as closed.
    bool Dead() {
        std::unique_lock lock(mutex_);
        if (!dead_ && !reading_ && pending_.empty()) {
            reading_ = true;
            lock.unlock();
            bool alive = true;
            {
                // Answers nobody waits for (of posted closes) are dropped; but other threads may
                // start requests meanwhile, which this thread then completes as any reader.
                Delivering delivering;
                std::vector<std::uint8_t> packet;
                ipc::ReceiveResult got = ipc::ReceivePacket(fd_, packet, 0ms);
                while (got == ipc::ReceiveResult::Received && (alive = DeliverPacket(packet))) {
                    got = ipc::ReceivePacket(fd_, packet, 0ms);
                }
                alive = alive && got == ipc::ReceiveResult::TimedOut;
            }
            lock.lock();
            if (!alive) {
                reading_ = false;
                lock.unlock();
                EndEverything();
                return true;
            }
            StopReadingLocked();
        }
        return dead_;
    }

    // Sends a request whose completion ends `request`; a connection already gone ends it now.
    // With `await`, the caller waits for the completion (up to kAnswerLimit) when it can read
    // it itself; otherwise, or past that time, the request ends later, as any other: read by a
    // thread that waits for it, or by the receiving thread once one stopped waiting with it
    // still under way, the program looked at it without waiting, or it was cancelled.
    void Start(ipc::Request message, const IoRequestPtr& request, bool await = false) {
        {
            std::unique_lock lock(mutex_);
            if (!dead_) {
                message.id = NextId();
                const std::uint32_t id = message.id;
                pending_[id] = Pending{request, nullptr};
                request->CompletedThrough(weak_from_this());
                if (ipc::SendPacket(fd_, ipc::Encode(message))) {
                    // Not while this thread delivers: it would wait for what it is to read.
                    if (await && !onReceiver) {
                        AwaitLocked(
                            lock, [&] { return !pending_.contains(id); },
                            std::chrono::steady_clock::now() + kAnswerLimit);
                    }
                    // An awaited request still under way: its caller waits no longer.
                    if (await && pending_.contains(id) && !reading_) {
                        ReceiverLocked();
                    }
                    return;
                }
                pending_.erase(id);
            }
        }
        request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
    }

    // Asks the service to end `request`, if it is still under way here.
    void Cancel(std::uint32_t handle, const IoRequest& request) {
        std::lock_guard lock(mutex_);
        for (const auto& [id, pending] : pending_) {
            if (pending.request.get() == &request) {
                ipc::Request cancel;
                cancel.type = ipc::MessageType::Cancel;
                cancel.id = NextId();
                cancel.handle = handle;
                cancel.target = id;
                ipc::SendPacket(fd_, ipc::Encode(cancel));
                // Cancelled as its thread ends or its handle is closed, it may have no waiter.
                if (!reading_) {
                    ReceiverLocked();
                }
                return;
            }
        }
    }

    // The listing of `classId` sent right behind the Hello, as request `id`: the first call
    // takes its answer when it is that listing.
    void ExpectListing(const ipc::ClassId& classId, std::uint32_t id) {
        std::lock_guard lock(mutex_);
        lastId_ = id;
        listing_ = Listing{classId, id, std::make_shared<Waiter>()};
        pending_[id] = Pending{nullptr, listing_->waiter};
    }

    // Sends `message` and waits for its answer; false when the connection went or the answer
    // did not come in time.
    bool Call(ipc::Request message, ipc::Reply& answer) {
        auto waiter = std::make_shared<Waiter>();
        std::unique_lock lock(mutex_);
        if (dead_) {
            return false;
        }
        if (std::optional<Listing> listing = std::exchange(listing_, std::nullopt)) {
            if (message.type == ipc::MessageType::ListInstances &&
                message.classId == listing->classId) {
                return AwaitAnswerLocked(lock, listing->id, *listing->waiter, answer);
            }
            // Only for the call right after the Hello: any later listing is asked anew.
            pending_.erase(listing->id);
        }
        message.id = NextId();
        pending_[message.id] = Pending{nullptr, waiter};
        if (!ipc::SendPacket(fd_, ipc::Encode(message))) {
            pending_.erase(message.id);
            return false;
        }
        return AwaitAnswerLocked(lock, message.id, *waiter, answer);
    }

    // Counts the handles this connection has open on each instance.
    void Opened(const std::string& instance) {
        std::lock_guard lock(mutex_);
        ++handlesOn_[instance];
    }
    // A handle on `instance` is being closed: true when it was the last one.
    bool Closing(const std::string& instance) {
        std::lock_guard lock(mutex_);
        const auto found = handlesOn_.find(instance);
        if (found == handlesOn_.end()) {
            return true;
        }
        if (--found->second > 0) {
            return false;
        }
        handlesOn_.erase(found);
        return true;
    }

    // Sends `message` without waiting for its answer, which is dropped when it comes.
    void Post(ipc::Request message) {
        std::lock_guard lock(mutex_);
        if (!dead_) {
            message.id = NextId();
            ipc::SendPacket(fd_, ipc::Encode(message));
        }
    }

private:
    struct Waiter {
        bool done = false;
        bool answered = false;
        ipc::Reply reply;
    };
    struct Pending {
        IoRequestPtr request;            // a request on a handle, ended by its completion
        std::shared_ptr<Waiter> waiter;  // a call waiting for its answer
    };

    bool AwaitAnswerLocked(std::unique_lock<std::mutex>& lock, std::uint32_t id, Waiter& waiter,
                           ipc::Reply& answer) {
        if (!AwaitLocked(
                lock, [&] { return waiter.done; },
                std::chrono::steady_clock::now() + kAnswerLimit)) {
            pending_.erase(id);
            return false;
        }
        answer = std::move(waiter.reply);
        return waiter.answered;
    }

    // Starts the receiving thread unless it runs. When none can be started, what is under way
    // is read by the next thread that waits for it.
    void ReceiverLocked() {
        if (receiving_) {
            return;
        }
        try {
            std::thread([self = shared_from_this()] { self->Receive(); }).detach();
            receiving_ = true;
        } catch (const std::system_error&) {
        }
    }

    std::uint32_t NextId() {
        // 0 is never used, so that a garbled header's id names nothing under way.
        if (++lastId_ == 0) {
            ++lastId_;
        }
        return lastId_;
    }

    // Waits until `done` (checked with the lock held) or `deadline`; reads the socket itself
    // meanwhile when no other thread does. False when not done.
    template <typename Done>
    bool AwaitLocked(std::unique_lock<std::mutex>& lock, Done done,
                     std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            if (dead_) {
                return false;
            }
            if (reading_ || onReceiver) {
                ++waiting_;
                const bool timedOut =
                    answered_.wait_until(lock, deadline) == std::cv_status::timeout;
                --waiting_;
                if (timedOut) {
                    return done();
                }
                continue;
            }
            reading_ = true;
            bool alive = true;
            bool late = false;
            {
                lock.unlock();
                Delivering delivering;
                std::vector<std::uint8_t> packet;
                while (alive && !late) {
                    const auto left = std::min<std::chrono::milliseconds>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()),
                        kLongestRead);
                    ipc::WatchFor(fd_, WatchOnThisThread(kAnswerWatch));
                    const ipc::ReceiveResult got =
                        ipc::ReceivePacket(fd_, packet, std::max(left, 0ms));
                    if (got == ipc::ReceiveResult::TimedOut) {
                        late = true;
                    } else {
                        alive = got == ipc::ReceiveResult::Received && DeliverPacket(packet);
                        std::lock_guard check(mutex_);
                        // As the receiving thread: a caller waiting for the control request
                        // this packet ended wakes now, not when this thread stops reading.
                        if (waiting_ > 0) {
                            answered_.notify_all();
                        }
                        late = done();  // done: leave the loop
                    }
                }
                lock.lock();
            }
            if (!alive) {
                reading_ = false;
                lock.unlock();
                EndEverything();
                lock.lock();
                return done();
            }
            StopReadingLocked();
            if (!done()) {
                return false;  // the time is up
            }
        }
        return true;
    }

    // The reading thread is done: the receiving thread reads what is still under way, and a
    // caller waiting meanwhile may read for itself. Without a thread, what is left is read by
    // the next thread that waits for it.
    void StopReadingLocked() {
        reading_ = false;
        if (!pending_.empty()) {
            ReceiverLocked();
        }
        if (waiting_ > 0) {
            answered_.notify_all();
        }
    }

    // Reads while something is under way and no other thread reads, and ends as soon as
    // nothing is under way or another thread reads, which starts it again if it leaves anything
    // under way: a thread waiting for its own request reads for itself, and a program that
    // exits has no sleeping thread for its exit to wait for.
    void Receive() {
        ::pthread_setname_np(::pthread_self(), kReceiverName);
        onReceiver = true;
        std::vector<std::uint8_t> packet;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (dead_ || pending_.empty() || reading_) {
                receiving_ = false;
                return;
            }
            reading_ = true;
            lock.unlock();
            ipc::ReceiveResult got = ipc::ReceiveResult::TimedOut;
            while (got == ipc::ReceiveResult::TimedOut) {
                got = ipc::ReceivePacket(fd_, packet, kLongestRead);
            }
            const bool alive = got == ipc::ReceiveResult::Received && DeliverPacket(packet);
            lock.lock();
            if (!alive) {
                reading_ = false;
                lock.unlock();
                EndEverything();
                return;
            }
            reading_ = false;
            if (waiting_ > 0) {
                answered_.notify_all();
            }
        }
    }

    // False when the packet cannot be read: a service that sends what this build cannot read
    // cannot be followed further.
    bool DeliverPacket(const std::vector<std::uint8_t>& packet) {
        ipc::Reply reply;
        if (ipc::Parse(packet, reply) != ipc::ParseError::None) {
            return false;
        }
        Deliver(std::move(reply));
        return true;
    }

    void Deliver(ipc::Reply reply) {
        Pending pending;
        {
            std::lock_guard lock(mutex_);
            const auto found = pending_.find(reply.id);
            if (found == pending_.end()) {
                return;  // a late answer to a call that gave up, or to a posted message
            }
            pending = std::move(found->second);
            pending_.erase(found);
            if (pending.waiter) {
                pending.waiter->done = true;
                pending.waiter->answered = true;
                pending.waiter->reply = std::move(reply);
                if (waiting_ > 0) {
                    answered_.notify_all();
                }
                return;
            }
        }
        if (pending.request) {
            CompleteFrom(*pending.request, reply);
        }
    }

    static void CompleteFrom(IoRequest& request, const ipc::Reply& reply) {
        if (reply.type != ipc::MessageType::Completion) {
            request.Complete(
                reply.type == ipc::MessageType::ErrorReply ? reply.error : ERROR_GEN_FAILURE, 0);
            return;
        }
        DWORD bytes = 0;
        if (request.kind() == IoRequest::Kind::Write) {
            bytes = std::min<DWORD>(reply.bytes, request.inputLength());
        } else {
            bytes = static_cast<DWORD>(
                std::min<std::size_t>(reply.data.size(), request.outputLength()));
            if (bytes > 0) {
                std::memcpy(request.output(), reply.data.data(), bytes);
            }
        }
        request.Complete(reply.error, bytes);
    }

    void EndEverything() {
        std::map<std::uint32_t, Pending> ended;
        {
            std::lock_guard lock(mutex_);
            dead_ = true;
            ended.swap(pending_);
            for (auto& [id, pending] : ended) {
                if (pending.waiter) {
                    pending.waiter->done = true;
                }
            }
            answered_.notify_all();
        }
        for (auto& [id, pending] : ended) {
            if (pending.request) {
                pending.request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
            }
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable answered_;  // a call's answer came, or the reader changed
    bool dead_ = false;
    bool reading_ = false;    // a thread reads the socket now
    bool receiving_ = false;  // the receiving thread runs, or is about to
    int waiting_ = 0;         // callers waiting on answered_
    std::uint32_t lastId_ = 0;
    std::map<std::uint32_t, Pending> pending_;
    std::map<std::string, int> handlesOn_;
    struct Listing {
        ipc::ClassId classId;
        std::uint32_t id = 0;
        std::shared_ptr<Waiter> waiter;
    };
    std::optional<Listing> listing_;  // sent behind the Hello, not yet taken
};

// One handle opened through the service.
class ServiceFile final : public DeviceFile {
public:
    ServiceFile(std::shared_ptr<Connection> connection, std::uint32_t handle, std::string instance)
        : connection_(std::move(connection)), handle_(handle), instance_(std::move(instance)) {
        connection_->Opened(instance_);
    }
    ~ServiceFile() override { Close(false); }

    void DeviceControl(IoRequestPtr request) override {
        ipc::Request message = OnHandle(ipc::MessageType::Control);
        message.code = request->code();
        message.length = request->outputLength();
        if (!Carry(*request, message)) {
            return;
        }
        // As in the driver in a program, a control request ends before the call returns,
        // unless another thread reads the connection now.
        connection_->Start(std::move(message), request, true);
    }

    void Read(IoRequestPtr request) override {
        ipc::Request message = OnHandle(ipc::MessageType::Read);
        message.length = request->outputLength();
        if (message.length > ipc::kMaxData) {
            request->Complete(ERROR_BAD_LENGTH, 0);
            return;
        }
        connection_->Start(std::move(message), request);
    }

    void Write(IoRequestPtr request) override {
        ipc::Request message = OnHandle(ipc::MessageType::Write);
        if (!Carry(*request, message)) {
            return;
        }
        connection_->Start(std::move(message), request);
    }

    void Cancel(const IoRequest& request) override { connection_->Cancel(handle_, request); }

    // The service lets go of the device before this returns (when this is the last handle of
    // every program on it), as the in-process driver does, unless the close comes from the
    // receiving thread, which cannot wait for the answer. Only the program's last handle on
    // the device waits: the service answers the closes in order, and lets go of the device
    // with the last, so the others need no answer.
    void Closed() override { Close(!onReceiver); }

private:
    ipc::Request OnHandle(ipc::MessageType type) const {
        ipc::Request message;
        message.type = type;
        message.handle = handle_;
        return message;
    }

    // The request's input into the message; a request too long to carry ends now.
    static bool Carry(IoRequest& request, ipc::Request& message) {
        if (request.inputLength() > ipc::kMaxData || message.length > ipc::kMaxData) {
            request.Complete(ERROR_BAD_LENGTH, 0);
            return false;
        }
        const auto* input = static_cast<const std::uint8_t*>(request.input());
        message.data.assign(input, input + request.inputLength());
        return true;
    }

    void Close(bool wait) {
        if (std::exchange(closed_, true)) {
            return;
        }
        ipc::Request message = OnHandle(ipc::MessageType::Close);
        const bool last = connection_->Closing(instance_);
        if (wait && last) {
            ipc::Reply answer;
            connection_->Call(std::move(message), answer);
        } else {
            connection_->Post(std::move(message));
        }
    }

    const std::shared_ptr<Connection> connection_;
    const std::uint32_t handle_;
    const std::string instance_;
    bool closed_ = false;  // Closed and the destructor run on the I/O manager's terms, one after
                           // the other, never at once
};

// The process's use of the service: the socket, the place asked for, and the connection, made
// again when it has broken.
class ServiceClient {
public:
    // Decides, once, whether the service is used; false when it is not. `listing`: the class
    // whose instances the program is about to list, most likely.
    bool Decide(const ipc::ClassId& listing) {
        std::call_once(decided_, [&] { used_ = TryFirst(listing); });
        return used_;
    }

    bool Serves(const ipc::ClassId& id) {
        std::lock_guard lock(mutex_);
        return allClasses_ || std::find(classes_.begin(), classes_.end(), id) != classes_.end();
    }

    // A connection that the service admitted, made now if the last one broke; null with the
    // error that an opening reports when there is none. `listing`: a class whose instances are
    // about to be listed.
    std::shared_ptr<Connection> Admitted(DWORD& error, const ipc::ClassId* listing = nullptr) {
        std::lock_guard reconnecting(reconnect_);
        {
            std::lock_guard lock(mutex_);
            if (connection_ && !connection_->Dead()) {
                return connection_;
            }
            connection_.reset();
        }
        std::shared_ptr<Connection> connection;
        error = Connect(connection, listing);
        std::lock_guard lock(mutex_);
        connection_ = connection;
        return connection;
    }

private:
    // The first connection decides: absent means in-process; anything else means the service.
    bool TryFirst(const ipc::ClassId& listing) {
        socket_ = ipc::ServiceSocketPath().value_or("");
        if (socket_.empty()) {
            return false;
        }
        const char* place = std::getenv(ipc::kModuleVariable);
        place_ = place != nullptr ? place : "";
        std::shared_ptr<Connection> connection;
        const DWORD error = Connect(connection, &listing);
        if (error == ERROR_FILE_NOT_FOUND) {
            return false;
        }
        std::lock_guard lock(mutex_);
        connection_ = std::move(connection);
        return true;
    }

    // ERROR_SUCCESS with a connection admitted; ERROR_FILE_NOT_FOUND when nothing answers;
    // ERROR_ACCESS_DENIED when this user is refused, or no version is common. The listing of
    // `listing` goes right behind the Hello, which saves the first listing a round trip of its
    // own; a refused one's answer goes with the connection.
    DWORD Connect(std::shared_ptr<Connection>& connection, const ipc::ClassId* listing) {
        int fd = -1;
        int error = 0;
        switch (ipc::Connect(socket_, fd, error)) {
            case ipc::ConnectResult::Connected:
                break;
            case ipc::ConnectResult::Denied:
                RefuseAll();
                return ERROR_ACCESS_DENIED;
            case ipc::ConnectResult::Absent:
            case ipc::ConnectResult::Failed:
                return ERROR_FILE_NOT_FOUND;
        }
        ipc::Request list;
        list.type = ipc::MessageType::ListInstances;
        list.id = kListingId;
        if (listing != nullptr) {
            list.classId = *listing;
        }
        ipc::Reply answer;
        const ipc::HelloResult hello =
            ipc::SayHello(fd, place_, answer, kAnswerLimit, WatchOnThisThread(ipc::kHelloWatch),
                          listing != nullptr ? ipc::Encode(list) : std::vector<std::uint8_t>{});
        if (hello != ipc::HelloResult::Answered) {
            ::close(fd);
            if (hello == ipc::HelloResult::Lost) {
                return ERROR_FILE_NOT_FOUND;
            }
            RefuseAll();
            return ERROR_ACCESS_DENIED;
        }
        {
            std::lock_guard lock(mutex_);
            classes_ = answer.classes;
            allClasses_ = classes_.empty() && ipc::AdmissionOf(answer) != ipc::Admission::Admitted;
        }
        if (ipc::AdmissionOf(answer) != ipc::Admission::Admitted) {
            ::close(fd);
            return ERROR_ACCESS_DENIED;
        }
        connection = std::make_shared<Connection>(fd);
        if (listing != nullptr) {
            connection->ExpectListing(*listing, kListingId);
        }
        return ERROR_SUCCESS;
    }

    // Not knowing which classes the service serves, it stands for all of them.
    void RefuseAll() {
        std::lock_guard lock(mutex_);
        allClasses_ = true;
    }

    std::once_flag decided_;
    bool used_ = false;
    std::string socket_;
    std::string place_;
    std::mutex reconnect_;
    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
    std::vector<ipc::ClassId> classes_;
    bool allClasses_ = false;
};

ServiceClient& TheClient() {
    // Never destroyed: handles may be closed from the static destructors of the libraries above.
    static auto* const client = new ServiceClient;
    return *client;
}

class ServiceDriver final : public Driver {
public:
    explicit ServiceDriver(const ipc::ClassId& id) : classId_(id) {}

    std::vector<std::string> ListInstances() override {
        DWORD error = ERROR_SUCCESS;
        std::shared_ptr<Connection> connection = TheClient().Admitted(error, &classId_);
        ipc::Request message;
        message.type = ipc::MessageType::ListInstances;
        message.classId = classId_;
        ipc::Reply answer;
        if (!connection || !connection->Call(std::move(message), answer) ||
            answer.type != ipc::MessageType::InstancesReply || answer.error != ERROR_SUCCESS) {
            return {};
        }
        // The I/O manager's rule for names, whatever the service sends.
        std::erase_if(answer.names, [](const std::string& name) {
            return name.empty() || name.find_first_of("#\\", 0) != std::string::npos ||
                   name.find('\0') != std::string::npos;
        });
        return answer.names;
    }

    DWORD Open(const std::string& instance, std::unique_ptr<DeviceFile>& file) override {
        DWORD error = ERROR_SUCCESS;
        std::shared_ptr<Connection> connection = TheClient().Admitted(error);
        if (!connection) {
            return error;
        }
        ipc::Request message;
        message.type = ipc::MessageType::Open;
        message.classId = classId_;
        message.text = instance;
        ipc::Reply answer;
        if (!connection->Call(std::move(message), answer)) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        if (answer.type != ipc::MessageType::OpenReply) {
            return answer.type == ipc::MessageType::ErrorReply ? answer.error : ERROR_GEN_FAILURE;
        }
        if (answer.error != ERROR_SUCCESS) {
            return answer.error;
        }
        file = std::make_unique<ServiceFile>(std::move(connection), answer.handle, instance);
        return ERROR_SUCCESS;
    }

private:
    const ipc::ClassId classId_;
};

}  // namespace

Driver* ServiceDriverFor(const GUID& interfaceClass) {
    ServiceClient& client = TheClient();
    const ipc::ClassId id = ipc::ToClassId(interfaceClass);
    if (!client.Decide(id)) {
        return nullptr;
    }
    if (!client.Serves(id)) {
        return nullptr;
    }
    static std::mutex mutex;
    // Never destroyed, as the registry's drivers.
    static auto* const drivers = new std::map<ipc::ClassId, std::unique_ptr<ServiceDriver>>;
    std::lock_guard lock(mutex);
    auto& driver = (*drivers)[id];
    if (!driver) {
        driver = std::make_unique<ServiceDriver>(id);
    }
    return driver.get();
}

}  // namespace pelvane::winapi
