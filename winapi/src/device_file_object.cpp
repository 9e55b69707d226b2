// The life of one request on an open device file, from dispatch to the publication of its
// result, and the cancellation of requests under way.
#include "device_file_object.h"

#include "nt_status.h"

#include <algorithm>
#include <atomic>

namespace pelvane::winapi {
namespace {

// The caller may read the record on another thread while the request ends (a
// GetOverlappedResult that polls), so its two fields are accessed atomically.
std::atomic_ref<ULONG_PTR> Field(ULONG_PTR& field) {
    return std::atomic_ref<ULONG_PTR>(field);
}

// What one thread started requests on; when the thread ends, they are cancelled.
class ThreadRequests {
public:
    ThreadRequests() : thread_(nextThread_.fetch_add(1, std::memory_order_relaxed)) {}
    ~ThreadRequests() {
        for (const auto& entry : files_) {
            if (const auto file = entry.lock()) {
                try {
                    file->CancelRequestsOf(thread_);
                } catch (const std::bad_alloc&) {
                    // Left to be cancelled when their handle is closed.
                }
            }
        }
    }
    ThreadRequests(const ThreadRequests&) = delete;
    ThreadRequests& operator=(const ThreadRequests&) = delete;

    std::uint64_t thread() const { return thread_; }

    void Add(const std::shared_ptr<DeviceFileObject>& file) {
        // Compared by owner, which takes no reference: this runs for every request.
        const auto same = [&file](const auto& entry) {
            return !entry.owner_before(file) && !file.owner_before(entry);
        };
        if (std::any_of(files_.begin(), files_.end(), same)) {
            return;
        }
        // Files that are gone are dropped here, so the list holds only the files alive now.
        std::erase_if(files_, [](const auto& entry) { return entry.expired(); });
        files_.push_back(file);
    }

private:
    static inline std::atomic<std::uint64_t> nextThread_{1};
    const std::uint64_t thread_;
    std::vector<std::weak_ptr<DeviceFileObject>> files_;
};

ThreadRequests& ThisThreadRequests() {
    thread_local ThreadRequests requests;
    return requests;
}

}  // namespace

std::uint64_t ThisThread() {
    return ThisThreadRequests().thread();
}

Request::Request(std::shared_ptr<DeviceFileObject> file, const Parameters& parameters,
                 OVERLAPPED* overlapped, std::shared_ptr<Event> event)
    : parameters_(parameters),
      overlapped_(overlapped != nullptr ? overlapped : &own_),
      event_(std::move(event)),
      file_(std::move(file)) {}

void Request::Begin() {
    Field(overlapped_->InternalHigh).store(0, std::memory_order_relaxed);
    Field(overlapped_->Internal).store(STATUS_PENDING, std::memory_order_release);
    if (event_) {
        event_->Reset();
    }
}

void Request::Complete(DWORD error, DWORD bytes) {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Ending || state_ == State::Done) {
            return;
        }
        const bool dispatching = state_ == State::Dispatching;
        state_ = State::Ending;
        error_ = error;
        bytes_ = bytes;
        if (dispatching) {
            return;  // the dispatching call publishes when the driver returns to it
        }
    }
    Publish();
}

void Request::CompletedThrough(const std::weak_ptr<CompletionReader>& reader) {
    {
        std::lock_guard lock(mutex_);
        reader_ = reader;
    }
    if (event_) {
        event_->CompletedThrough(reader);
    }
}

void Request::ReadLater() {
    std::unique_lock lock(mutex_);
    if (const std::shared_ptr<CompletionReader> reader = reader_.lock()) {
        lock.unlock();
        reader->ReadLater();
    }
}

bool Request::EndDispatch(DeviceFile& device) {
    bool ended = false;
    bool cancel = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Dispatching) {
            state_ = State::Pending;
            cancel = cancelAfterDispatch_;
        } else {
            ended = true;
        }
    }
    if (ended) {
        Publish();
    } else if (cancel) {
        device.Cancel(*this);
    }
    return ended;
}

void Request::Publish() {
    const std::shared_ptr<DeviceFileObject> file = std::move(file_);
    file->Unregister(*this);
    // After Internal is stored the caller may reuse or free its record: it is not touched again.
    Field(overlapped_->InternalHigh).store(bytes_, std::memory_order_relaxed);
    Field(overlapped_->Internal).store(StatusOf(error_), std::memory_order_release);
    if (event_) {
        event_->Set();
    }
    file->RequestEnded();
    {
        std::lock_guard lock(mutex_);
        state_ = State::Done;
        ended_.notify_all();
    }
    // Dropping `file` here destroys a closed file whose last request this was.
}

void Request::AwaitEnd() {
    std::unique_lock lock(mutex_);
    const auto done = [this] { return state_ == State::Done; };
    if (const std::shared_ptr<CompletionReader> reader = reader_.lock(); reader && !done()) {
        // Outside the lock: the reader completes this request.
        lock.unlock();
        reader->ReadUntil(
            [this, &done] {
                std::lock_guard check(mutex_);
                return done();
            },
            std::nullopt);
        lock.lock();
    }
    ended_.wait(lock, done);
}

bool Request::TakeCancel() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Dispatching) {
        cancelAfterDispatch_ = true;
        return false;
    }
    return state_ == State::Pending;
}

bool DeviceFileObject::Register(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    underWay_.push_back(request);
    return true;
}

void DeviceFileObject::Unregister(const Request& request) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(underWay_, [&request](const auto& entry) { return entry.get() == &request; });
        last = closed_ && underWay_.empty();
    }
    if (last) {
        device_->Closed();
    }
}

void DeviceFileObject::RequestEnded() {
    std::lock_guard lock(mutex_);
    requestEnded_.notify_all();
}

void DeviceFileObject::AwaitEnd(OVERLAPPED& overlapped) {
    const auto ended = [&overlapped] {
        return Field(overlapped.Internal).load(std::memory_order_acquire) != STATUS_PENDING;
    };
    std::unique_lock lock(mutex_);
    const auto own = std::find_if(underWay_.begin(), underWay_.end(), [&](const auto& request) {
        return request->Records(overlapped);
    });
    if (own != underWay_.end()) {
        const std::shared_ptr<Request> request = *own;
        lock.unlock();
        request->AwaitEnd();  // reads for it, when its driver needs a reader
        lock.lock();
    }
    // RequestEnded takes the lock after the result is published, so no wake-up is missed.
    requestEnded_.wait(lock, ended);
}

void DeviceFileObject::ReadLater() {
    std::vector<std::shared_ptr<Request>> requests;
    {
        std::lock_guard lock(mutex_);
        requests = underWay_;
    }
    for (const auto& request : requests) {
        request->ReadLater();
    }
}

void DeviceFileObject::CancelAtThreadExit(const std::shared_ptr<DeviceFileObject>& file) {
    ThisThreadRequests().Add(file);
}

void DeviceFileObject::CancelRequestsOf(std::uint64_t thread) {
    std::vector<std::shared_ptr<Request>> requests;
    {
        std::lock_guard lock(mutex_);
        std::copy_if(underWay_.begin(), underWay_.end(), std::back_inserter(requests),
                     [thread](const auto& request) { return request->starter() == thread; });
    }
    Cancel(requests);
}

void DeviceFileObject::HandleClosed() {
    std::vector<std::shared_ptr<Request>> requests;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        requests = underWay_;
    }
    if (requests.empty()) {
        device_->Closed();  // no request can be registered from now on
        return;
    }
    Cancel(requests);
}

// Outside the lock: the driver may complete a request inside Cancel.
void DeviceFileObject::Cancel(const std::vector<std::shared_ptr<Request>>& requests) {
    for (const auto& request : requests) {
        if (request->TakeCancel()) {
            device_->Cancel(*request);
        }
    }
}

}  // namespace pelvane::winapi
