// An event object: auto-reset (a successful wait consumes the signal) or manual-reset (the
// signal stays until ResetEvent). Also used by the I/O manager to signal request completion.
#pragma once

#include "handle_table.h"

#include <condition_variable>
#include <mutex>

namespace pelvane::winapi {

class Event final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::Event;

    Event(bool manualReset, bool signaled)
        : Object(kKind), manualReset_(manualReset), signaled_(signaled) {}

    void Set();
    void Reset();
    // True when the event was signalled within the time (INFINITE: no limit), measured on the
    // monotonic clock.
    bool Wait(DWORD milliseconds);

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signaled_;
};

}  // namespace pelvane::winapi
