// How programs share one device: its turn, which one program holds from its first transfer to
// the end of its read, in arrival order; and its configuration, made once and shared.
#pragma once

#include <pelvane/io_manager.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// How long the service reads a device's IN endpoint itself before a turn passes whose holder's
// reply may still come (its write was taken, no read of its own received anything since), so
// that a late reply is discarded instead of reaching the next program's read.
inline constexpr std::chrono::milliseconds kDrainLimit{200};

// How long the service keeps a device prepared (open, configured, its interfaces claimed) after
// the last program let go of it, so that the next program's opening and configuration need
// nothing of the device. Commands that a script, a timer or a hook runs one after the other
// follow each other within a second, also on a loaded machine; past a few seconds the device is
// given back, so that a program without the service, or a kernel driver, can have it.
inline constexpr std::chrono::milliseconds kHoldTime{3000};

struct HoldRules {
    std::chrono::milliseconds time = kHoldTime;  // 0: the device is let go of at once
    // Whether the open device of an instance took an interface from a kernel driver: it is then
    // let go of with the last program's handle, so that the kernel driver gets it back at once.
    // Null: none does.
    std::function<bool(const std::string& instance)> tookKernelDriver;
};

class TurnRequest;

// A handle that programs read on: the service can read there itself, to drain its endpoint.
class ReadSource {
public:
    virtual ~ReadSource() = default;
    // A read of `length` bytes of the service's own, whose bytes go nowhere but the log; null
    // when the handle is closing.
    virtual std::shared_ptr<TurnRequest> MakeDrain(std::uint32_t length) = 0;
};

// A read or write, as the turn sees it. Dispatch starts it on the device; CancelOnDevice asks
// the device to end it once started; EndUnsent ends one that never reached the device.
class TurnRequest {
public:
    virtual ~TurnRequest() = default;
    virtual ConnectionKey owner() const = 0;
    virtual bool isRead() const = 0;
    // For a read: the bytes wanted, and the handle it reads on.
    virtual std::uint32_t readLength() const = 0;
    virtual std::weak_ptr<ReadSource> readSource() const = 0;
    virtual void Dispatch() = 0;
    virtual void CancelOnDevice() = 0;
    virtual void EndUnsent(std::uint32_t error) = 0;
};

// One device instance as the programs share it, for as long as a handle of any program is open
// on it, and during its hold (the driver keeps the device open exactly as long).
class Sharing;

class SharedDevice : public std::enable_shared_from_this<SharedDevice> {
public:
    SharedDevice(Sharing& sharing, std::string instance)
        : sharing_(sharing), instance_(std::move(instance)) {}
    ~SharedDevice();
    SharedDevice(const SharedDevice&) = delete;
    SharedDevice& operator=(const SharedDevice&) = delete;

    const std::string& instance() const { return instance_; }

    // --- Users: the connections that have a handle open on it. A program that opens a handle
    // during the hold ends it: the device is used as it was left.
    void AddUser(ConnectionKey user);
    // A handle's file let go of, once nothing is under way on it. The last file of the last
    // program is kept for the hold when the device is configured, its last exchange is complete,
    // it has not left and took no kernel driver; every other file is closed here.
    void LetGo(ConnectionKey user, std::unique_ptr<winapi::DeviceFile> file);

    // --- The configuration. Apply: send it to the device (then ConfigurationEnded). Done: the
    // same record was applied already: it succeeds without the device, so the program using it
    // is not disturbed. Busy: another program uses the device in another configuration.
    enum class Configuration { Apply, Done, Busy };
    Configuration ChooseConfiguration(ConnectionKey who, const std::vector<std::uint8_t>& record);
    void ConfigurationEnded(const std::vector<std::uint8_t>& record, bool succeeded);

    // --- The turn. Submit starts the transfer now when its program holds the turn or nobody
    // does, else queues it; Cancel ends a queued one or cancels a started one; Ended is told of
    // every started transfer's end, with the bytes it moved (and of the end of a drain).
    // Leave: the program lets go of everything (closing, dying).
    void Submit(const std::shared_ptr<TurnRequest>& request);
    void Cancel(const std::shared_ptr<TurnRequest>& request);
    void Ended(const TurnRequest& request, std::uint32_t bytes);
    void Leave(ConnectionKey who);
    // Ends a turn held too long while others wait, a drain past kDrainLimit, and a hold past
    // its time or of a device that left; called regularly while anyone waits. True while a
    // program waits for the turn, a drain runs or the device is held.
    bool Watch(Clock::time_point now);

    // Starts the transfers of a turn just passed; on the sharing's thread, since a turn may pass
    // inside a completion, where the device may not be called.
    void StartPassed();

    // The device has left: the next opening of its name is a new device.
    void MarkGone() { gone_ = true; }
    bool gone() const { return gone_; }

    // Asked before a program joins a held device: one that left is let go of here and marked
    // gone.
    void LetGoIfLeft();
    bool held();
    // The hold ends now (the service stops).
    void EndHold();

private:
    // Passes the turn when its holder has nothing under way and is done with it; the transfers
    // of the next holder are started on the sharing's thread. When the holder's reply may
    // still come, a drain runs first and the turn passes once it has ended. True when the
    // sharing's thread is to start something. Called with the lock held.
    bool PassTurnLocked();
    // Starts a drain of the endpoint the holder reads on; false when no handle can read there.
    bool StartDrainLocked();
    bool PostLocked();
    void PostStart(bool post);
    // Whether the held device is still there, asked of the driver, which answers without the
    // device. With the lock held.
    bool KeeperPresentLocked();

    // Where each program last read on this device, and how many bytes it asked for.
    struct Reader {
        std::weak_ptr<ReadSource> source;
        std::uint32_t length = 0;
    };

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
    // The holder's write was taken and no read of its own has received anything since: its
    // reply may still come.
    bool replyDue_ = false;
    // Such a reply passed with the turn while no handle could read it off the device (its
    // program closed them); a read that receives something since took it.
    bool lateReplyUnread_ = false;
    std::map<ConnectionKey, Reader> readers_;
    // The service's own read that drains the holder's endpoint before the turn passes.
    std::shared_ptr<TurnRequest> drain_;
    Clock::time_point drainStartedAt_{};
    std::vector<std::shared_ptr<TurnRequest>> started_;
    std::deque<std::shared_ptr<TurnRequest>> waiting_;
    // Given the turn, not yet started; while any wait, the holder's new transfers join them.
    std::vector<std::shared_ptr<TurnRequest>> toStart_;
    bool startPosted_ = false;
    std::atomic<bool> gone_ = false;

    // The last program's file, kept during the hold so that the driver keeps the device.
    std::unique_ptr<winapi::DeviceFile> keeper_;
    Clock::time_point heldSince_{};
};

// Closes a file the driver let the service keep.
void CloseFile(std::unique_ptr<winapi::DeviceFile> file);

// The devices shared now, by instance name, and a thread that watches their turns.
class Sharing {
public:
    explicit Sharing(HoldRules hold = {});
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
    // `device` is held: it is kept, and watched until its hold ends.
    void Hold(std::shared_ptr<SharedDevice> device);
    // Every hold ends now (the service stops).
    void EndHolds();

    const HoldRules& hold() const { return hold_; }

private:
    void WatchTurns();

    const HoldRules hold_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<SharedDevice>> held_;
    std::vector<std::shared_ptr<SharedDevice>> posted_;
    bool watching_ = false;
    std::map<std::string, std::weak_ptr<SharedDevice>> devices_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread watcher_;
};

}  // namespace pelvane::service
