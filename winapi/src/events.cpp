// Event objects and the Windows event functions; waiting is supported on events only.
#include "event.h"
#include "last_error.h"
#include "testing_state.h"

#include <chrono>
#include <optional>

namespace pelvane::winapi {

void Event::Set() {
    std::lock_guard lock(mutex_);
    signaled_ = true;
    reader_.reset();
    changed_.notify_all();
}

void Event::CompletedThrough(std::weak_ptr<CompletionReader> reader) {
    std::lock_guard lock(mutex_);
    reader_ = std::move(reader);
}

void Event::Reset() {
    std::lock_guard lock(mutex_);
    signaled_ = false;
}

bool Event::Wait(DWORD milliseconds) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (milliseconds != INFINITE) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
    std::unique_lock lock(mutex_);
    const auto signaled = [this] { return signaled_; };
    if (const std::shared_ptr<CompletionReader> reader = reader_.lock(); reader && !signaled_) {
        // Outside the lock: the reader signals this event when it completes the request.
        lock.unlock();
        reader->ReadUntil(
            [this] {
                std::lock_guard check(mutex_);
                return signaled_;
            },
            deadline);
        lock.lock();
    }
    if (milliseconds == INFINITE) {
        changed_.wait(lock, signaled);
    } else if (!changed_.wait_until(lock, *deadline, signaled)) {
        return false;
    }
    if (!manualReset_) {
        signaled_ = false;
    }
    return true;
}

}  // namespace pelvane::winapi

using namespace pelvane::winapi;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    if (testing::TakeCreateEventFailure()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (name != nullptr) {
        // Named events would be shared between processes; nothing here needs them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    try {
        return Handles().Insert(
            std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

namespace {

// SetEvent and ResetEvent: the action on the event behind the handle, or ERROR_INVALID_HANDLE.
template <class Action>
BOOL OnEvent(HANDLE event, Action action) {
    const auto object = FindObject<Event>(event);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    action(*object);
    return TRUE;
}

}  // namespace

BOOL WINAPI SetEvent(HANDLE event) {
    return OnEvent(event, [](Event& object) { object.Set(); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
    return OnEvent(event, [](Event& object) { object.Reset(); });
}

// The wait holds the event object, so closing its handle meanwhile is harmless: the wait goes
// on until the time runs out or the object is signalled through a request that still holds it.
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    const auto event = FindObject<Event>(object);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return event->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
