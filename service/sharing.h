// How programs share one device: its turn, which one program holds from its first transfer to
// the end of its read, in arrival order; and its configuration, made once and shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelvane::service {

// A connection, as the sharing rules tell programs apart.
using ConnectionKey = std::uint64_t;

using Clock = std::chrono::steady_clock;

// The longest a program keeps a device's turn while another waits for it: one exchange, a write
// and a read that the library gives up after 1000 ms, with room to spare. Past it, the
// holder's transfers are cancelled and the turn passes once they have ended.
inline constexpr std::chrono::milliseconds kTurnLimit{2000};

// A read or write, as the turn sees it. Dispatch starts it on the device; CancelOnDevice asks
// the device to end it once started; EndUnsent ends one that never reached the device.
class TurnRequest {
public:
    virtual ~TurnRequest() = default;
    virtual ConnectionKey owner() const = 0;
    virtual bool isRead() const = 0;
    virtual void Dispatch() = 0;
    virtual void CancelOnDevice() = 0;
    virtual void EndUnsent(std::uint32_t error) = 0;
};

// One device instance as the programs share it, for as long as a handle of any program is open
// on it (the driver keeps the device open exactly as long).
class Sharing;

class SharedDevice : public std::enable_shared_from_this<SharedDevice> {
public:
    SharedDevice(Sharing& sharing, std::string instance)
        : sharing_(sharing), instance_(std::move(instance)) {}

    const std::string& instance() const { return instance_; }

    // --- Users: the connections that have a handle open on it.
    void AddUser(ConnectionKey user);
    void RemoveUser(ConnectionKey user);

    // --- The configuration. Apply: send it to the device (then ConfigurationEnded). Done: the
    // same record was applied already: it succeeds without the device, so the program using it
    // is not disturbed. Busy: another program uses the device in another configuration.
    enum class Configuration { Apply, Done, Busy };
    Configuration ChooseConfiguration(ConnectionKey who, const std::vector<std::uint8_t>& record);
    void ConfigurationEnded(const std::vector<std::uint8_t>& record, bool succeeded);

    // --- The turn. Submit starts the transfer now when its program holds the turn or nobody
    // does, else queues it; Cancel ends a queued one or cancels a started one; Ended is told of
    // every started transfer's end. Leave: the program lets go of everything (closing, dying).
    void Submit(const std::shared_ptr<TurnRequest>& request);
    void Cancel(const std::shared_ptr<TurnRequest>& request);
    void Ended(const TurnRequest& request);
    void Leave(ConnectionKey who);
    // Ends a turn held too long while others wait; called regularly while anyone waits.
    // True while a program waits for the turn.
    bool Watch(Clock::time_point now);

    // Starts the transfers of a turn just passed; on the sharing's thread, since a turn may pass
    // inside a completion, where the device may not be called.
    void StartPassed();

    // The device has left: the next opening of its name is a new device.
    void MarkGone() { gone_ = true; }
    bool gone() const { return gone_; }

private:
    // Passes the turn when its holder has nothing under way and is done with it; the transfers
    // of the next holder are started on the sharing's thread. True when that is to be asked.
    // Called with the lock held.
    bool PassTurnLocked();
    void PostStart(bool post);

    Sharing& sharing_;
    const std::string instance_;
    std::mutex mutex_;
    std::map<ConnectionKey, int> users_;
    std::optional<std::vector<std::uint8_t>> configuration_;

    std::optional<ConnectionKey> holder_;
    Clock::time_point grantedAt_{};
    // The holder's turn is over (its read ended, it left, or it held the turn too long) and
    // passes as soon as its transfers under way have ended.
    bool ending_ = false;
    std::vector<std::shared_ptr<TurnRequest>> started_;
    std::deque<std::shared_ptr<TurnRequest>> waiting_;
    // Given the turn, not yet started; while any wait, the holder's new transfers join them.
    std::vector<std::shared_ptr<TurnRequest>> toStart_;
    bool startPosted_ = false;
    std::atomic<bool> gone_ = false;
};

// The devices shared now, by instance name, and a thread that watches their turns.
class Sharing {
public:
    Sharing();
    ~Sharing();
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

    // The shared device for a handle just opened on `instance`: the one in use, or a new one
    // when none is or the one in use has left.
    std::shared_ptr<SharedDevice> Join(const std::string& instance);
    // Has `device` start the transfers of a turn just passed, on the sharing's thread.
    void Post(std::shared_ptr<SharedDevice> device);
    // A program waits for a turn: the turns are watched until nobody does.
    void Waiting();

private:
    void WatchTurns();

    std::mutex mutex_;
    std::vector<std::shared_ptr<SharedDevice>> posted_;
    bool watching_ = false;
    std::map<std::string, std::weak_ptr<SharedDevice>> devices_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread watcher_;
};

}  // namespace pelvane::service
