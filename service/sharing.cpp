// The sharing rules of a device among programs (service/PROTOCOL.md, "Sharing").
#include "sharing.h"

#include <requests.h>

#include <algorithm>

namespace pelvane::service {
namespace {

// The driver's information, which the driver gives without the device and refuses with
// ERROR_DEVICE_NOT_CONNECTED once the device has left: it tells whether a held device is there.
class PresenceProbe final : public winapi::IoRequest {
public:
    Kind kind() const override { return Kind::Control; }
    DWORD code() const override { return driver::RequestQueryDriverInfo; }
    const void* input() const override { return nullptr; }
    DWORD inputLength() const override { return 0; }
    void* output() const override { return const_cast<std::uint8_t*>(reply_); }
    DWORD outputLength() const override { return sizeof reply_; }
    void Complete(DWORD error, DWORD /*bytes*/) override { error_ = error; }

    // A probe not answered at once counts as present: the watch asks again.
    bool gone() const { return error_ == ERROR_DEVICE_NOT_CONNECTED; }

private:
    std::uint8_t reply_[driver::DriverInfoReplySize] = {};
    std::atomic<DWORD> error_{ERROR_IO_PENDING};
};

}  // namespace

void CloseFile(std::unique_ptr<winapi::DeviceFile> file) {
    if (file) {
        // The driver lets go of the device here when this was its last handle, in any program.
        file->Closed();
    }
}

SharedDevice::~SharedDevice() {
    CloseFile(std::move(keeper_));
}

void SharedDevice::AddUser(ConnectionKey user) {
    std::unique_ptr<winapi::DeviceFile> keeper;
    {
        std::lock_guard lock(mutex_);
        ++users_[user];
        // The program's own file holds the device now.
        keeper = std::move(keeper_);
    }
    CloseFile(std::move(keeper));
}

void SharedDevice::LetGo(ConnectionKey user, std::unique_ptr<winapi::DeviceFile> file) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = users_.find(user); found != users_.end() && --found->second == 0) {
            users_.erase(found);
        }
        last = users_.empty() && configuration_ && !replyDue_ && !lateReplyUnread_ && !gone_ &&
               !keeper_ && sharing_.hold().time.count() > 0;
    }
    // Asked while this file still holds the device. A kernel driver taken gets it back with
    // the last program's handle, before that program's close is answered.
    if (last && sharing_.hold().tookKernelDriver && sharing_.hold().tookKernelDriver(instance_)) {
        last = false;
    }
    bool kept = false;
    if (last) {
        std::lock_guard lock(mutex_);
        // A program that opened a handle meanwhile holds the device with a file of its own.
        if (users_.empty() && !keeper_) {
            keeper_ = std::move(file);
            heldSince_ = Clock::now();
            kept = true;
        }
    }
    if (kept) {
        sharing_.Hold(shared_from_this());
    } else {
        CloseFile(std::move(file));
    }
}

bool SharedDevice::KeeperPresentLocked() {
    auto probe = std::make_shared<PresenceProbe>();
    keeper_->DeviceControl(probe);
    return !probe->gone();
}

void SharedDevice::LetGoIfLeft() {
    std::unique_ptr<winapi::DeviceFile> gone;
    {
        std::lock_guard lock(mutex_);
        if (!keeper_ || KeeperPresentLocked()) {
            return;
        }
        gone_ = true;
        gone = std::move(keeper_);
    }
    CloseFile(std::move(gone));
}

bool SharedDevice::held() {
    std::lock_guard lock(mutex_);
    return keeper_ != nullptr;
}

void SharedDevice::EndHold() {
    std::unique_ptr<winapi::DeviceFile> keeper;
    {
        std::lock_guard lock(mutex_);
        keeper = std::move(keeper_);
    }
    CloseFile(std::move(keeper));
}

SharedDevice::Configuration SharedDevice::ChooseConfiguration(
    ConnectionKey who, const std::vector<std::uint8_t>& record) {
    std::lock_guard lock(mutex_);
    if (!configuration_) {
        return Configuration::Apply;
    }
    if (*configuration_ == record) {
        return Configuration::Done;
    }
    const bool othersUseIt = std::any_of(users_.begin(), users_.end(),
                                         [who](const auto& user) { return user.first != who; });
    return othersUseIt ? Configuration::Busy : Configuration::Apply;
}

void SharedDevice::ConfigurationEnded(const std::vector<std::uint8_t>& record, bool succeeded) {
    std::lock_guard lock(mutex_);
    // A configuration that failed may have left the device half configured, as the driver
    // knows: the next one goes to the device again.
    if (succeeded) {
        configuration_ = record;
    } else {
        configuration_.reset();
    }
}

void SharedDevice::PostStart(bool post) {
    if (post) {
        sharing_.Post(shared_from_this());
    }
}

void SharedDevice::StartPassed() {
    std::vector<std::shared_ptr<TurnRequest>> start;
    {
        std::lock_guard lock(mutex_);
        start.swap(toStart_);
        startPosted_ = false;
    }
    for (const auto& request : start) {
        request->Dispatch();
    }
}

void SharedDevice::Submit(const std::shared_ptr<TurnRequest>& request) {
    bool waits = false;
    {
        std::lock_guard lock(mutex_);
        if (request->isRead()) {
            readers_[request->owner()] = {request->readSource(), request->readLength()};
        }
        if (!holder_) {
            holder_ = request->owner();
            grantedAt_ = Clock::now();
            ending_ = false;
        }
        if (*holder_ != request->owner() || ending_) {
            waiting_.push_back(request);
            waits = true;
        } else {
            started_.push_back(request);
            if (startPosted_) {
                toStart_.push_back(request);  // after those of its turn that wait to start
                return;
            }
        }
    }
    if (waits) {
        sharing_.Waiting();
        return;
    }
    request->Dispatch();
}

void SharedDevice::Cancel(const std::shared_ptr<TurnRequest>& request) {
    bool wasWaiting = false;
    bool wasStarted = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = std::find(waiting_.begin(), waiting_.end(), request);
            found != waiting_.end()) {
            waiting_.erase(found);
            wasWaiting = true;
        } else {
            // A drain is cancelled too when the handle it reads on closes.
            wasStarted = request == drain_ ||
                         std::find(started_.begin(), started_.end(), request) != started_.end();
        }
    }
    if (wasWaiting) {
        request->EndUnsent(995);  // ERROR_OPERATION_ABORTED
    } else if (wasStarted) {
        request->CancelOnDevice();
    }
}

void SharedDevice::Ended(const TurnRequest& request, std::uint32_t bytes) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (drain_.get() == &request) {
            // Whatever the drain took was the holder's late reply; nothing more of it is due.
            drain_.reset();
            replyDue_ = false;
            lateReplyUnread_ = false;
            post = PassTurnLocked();
        } else {
            const auto found =
                std::find_if(started_.begin(), started_.end(),
                             [&](const auto& each) { return each.get() == &request; });
            if (found == started_.end()) {
                return;
            }
            started_.erase(found);
            // A read that ends, whatever its result, ends the exchange: the reply it carried,
            // if any, was this program's. One that carried nothing leaves the reply due.
            if (request.isRead()) {
                ending_ = true;
                replyDue_ = replyDue_ && bytes == 0;
                lateReplyUnread_ = lateReplyUnread_ && bytes == 0;
            } else if (bytes > 0) {
                replyDue_ = true;  // the device took a command: its reply is this program's
            }
            post = PassTurnLocked();
        }
    }
    PostStart(post);
}

void SharedDevice::Leave(ConnectionKey who) {
    std::vector<std::shared_ptr<TurnRequest>> unsent;
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        for (auto each = waiting_.begin(); each != waiting_.end();) {
            if ((*each)->owner() == who) {
                unsent.push_back(*each);
                each = waiting_.erase(each);
            } else {
                ++each;
            }
        }
        if (holder_ == who) {
            ending_ = true;
            post = PassTurnLocked();
        }
        readers_.erase(who);
    }
    for (const auto& request : unsent) {
        request->EndUnsent(995);  // ERROR_OPERATION_ABORTED
    }
    PostStart(post);
}

bool SharedDevice::Watch(Clock::time_point now) {
    std::vector<std::shared_ptr<TurnRequest>> cancel;
    std::unique_ptr<winapi::DeviceFile> keeper;
    bool post = false;
    bool waits = false;
    {
        std::lock_guard lock(mutex_);
        if (keeper_ && now - heldSince_ >= sharing_.hold().time) {
            keeper = std::move(keeper_);
        } else if (keeper_ && !KeeperPresentLocked()) {
            gone_ = true;
            keeper = std::move(keeper_);
        }
        waits = !waiting_.empty() || drain_ != nullptr || keeper_ != nullptr;
        if (drain_) {
            if (now - drainStartedAt_ >= kDrainLimit) {
                cancel.push_back(drain_);
            }
        } else if (holder_ && !waiting_.empty() && now - grantedAt_ >= kTurnLimit) {
            if (!ending_) {
                ending_ = true;
                cancel = started_;
            }
            post = PassTurnLocked();
        }
    }
    CloseFile(std::move(keeper));
    for (const auto& request : cancel) {
        request->CancelOnDevice();
    }
    PostStart(post);
    return waits;
}

bool SharedDevice::PassTurnLocked() {
    if (!ending_ || !started_.empty() || drain_) {
        return false;
    }
    // The holder's reply may still come: it is read off the device first, so that the next
    // program's read cannot take it. Meanwhile every new transfer, the holder's too, waits.
    if (replyDue_ && StartDrainLocked()) {
        return PostLocked();
    }
    // No handle could read it off: it may still wait on the device, which is then not held.
    lateReplyUnread_ = lateReplyUnread_ || replyDue_;
    replyDue_ = false;
    holder_.reset();
    ending_ = false;
    if (waiting_.empty()) {
        return false;
    }
    // The next holder is the program that has waited longest; everything it queued starts,
    // in the order it came.
    holder_ = waiting_.front()->owner();
    grantedAt_ = Clock::now();
    for (auto each = waiting_.begin(); each != waiting_.end();) {
        if ((*each)->owner() == *holder_) {
            toStart_.push_back(*each);
            started_.push_back(*each);
            each = waiting_.erase(each);
        } else {
            ++each;
        }
    }
    return PostLocked();
}

bool SharedDevice::StartDrainLocked() {
    // The handle the holder read on last; failing that (it never read, or it is closing),
    // one another program reads the device on.
    std::vector<ConnectionKey> order{*holder_};
    for (const auto& [who, reader] : readers_) {
        if (who != *holder_) {
            order.push_back(who);
        }
    }
    for (ConnectionKey who : order) {
        const auto found = readers_.find(who);
        if (found == readers_.end()) {
            continue;
        }
        if (const auto source = found->second.source.lock()) {
            if (auto drain = source->MakeDrain(found->second.length)) {
                drain_ = std::move(drain);
                drainStartedAt_ = Clock::now();
                toStart_.push_back(drain_);
                return true;
            }
        }
    }
    return false;
}

bool SharedDevice::PostLocked() {
    const bool post = !startPosted_;
    startPosted_ = true;
    return post;
}

Sharing::Sharing(HoldRules hold) : hold_(std::move(hold)), watcher_([this] { WatchTurns(); }) {}

Sharing::~Sharing() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    EndHolds();
}

std::shared_ptr<SharedDevice> Sharing::Join(const std::string& instance) {
    std::shared_ptr<SharedDevice> held;
    {
        std::lock_guard lock(mutex_);
        held = devices_[instance].lock();
    }
    // A held device that left meanwhile is let go of here: the name is a new device's now.
    // Outside the lock, since closing a device may wait for the host's thread, whose
    // completions take it.
    if (held) {
        held->LetGoIfLeft();
    }
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<SharedDevice> device = devices_[instance].lock();
    if (!device || device->gone()) {
        device = std::make_shared<SharedDevice>(*this, instance);
        devices_[instance] = device;
    }
    return device;
}

void Sharing::Post(std::shared_ptr<SharedDevice> device) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(device));
    }
    wake_.notify_all();
}

void Sharing::Hold(std::shared_ptr<SharedDevice> device) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(held_.begin(), held_.end(), device) == held_.end()) {
            held_.push_back(std::move(device));
        }
        watching_ = true;
    }
    wake_.notify_all();
}

void Sharing::EndHolds() {
    std::vector<std::shared_ptr<SharedDevice>> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (const auto& device : held) {
        device->EndHold();
    }
}

void Sharing::Waiting() {
    {
        std::lock_guard lock(mutex_);
        watching_ = true;
    }
    wake_.notify_all();
}

// Starts what turns passed inside completions, and watches the turns every 50 ms while anyone
// waits for one; otherwise it sleeps until told.
void Sharing::WatchTurns() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto due = [this] { return stopping_ || !posted_.empty(); };
        if (watching_) {
            wake_.wait_for(lock, 50ms, due);
        } else {
            wake_.wait(lock, [&] { return due() || watching_; });
        }
        std::vector<std::shared_ptr<SharedDevice>> posted;
        posted.swap(posted_);
        std::vector<std::shared_ptr<SharedDevice>> devices;
        for (const auto& [name, device] : devices_) {
            if (auto shared = device.lock()) {
                devices.push_back(std::move(shared));
            }
        }
        watching_ = false;
        lock.unlock();
        for (const auto& device : posted) {
            device->StartPassed();
        }
        bool waits = false;
        const Clock::time_point now = Clock::now();
        for (const auto& device : devices) {
            waits |= device->Watch(now);
        }
        posted.clear();
        devices.clear();
        lock.lock();
        // A device held again meanwhile has been added again.
        std::vector<std::shared_ptr<SharedDevice>> ended;
        for (auto each = held_.begin(); each != held_.end();) {
            if ((*each)->held()) {
                ++each;
            } else {
                ended.push_back(std::move(*each));
                each = held_.erase(each);
            }
        }
        if (!ended.empty()) {
            lock.unlock();
            ended.clear();  // may be the last reference to the device
            lock.lock();
        }
        // A program that began to wait meanwhile has set it again.
        watching_ = watching_ || waits;
    }
}

}  // namespace pelvane::service
