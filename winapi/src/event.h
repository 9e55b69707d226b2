// An event object: auto-reset (a successful wait consumes the signal) or manual-reset (the
// signal stays until ResetEvent). Also used by the I/O manager to signal request completion.
#pragma once

#include "handle_table.h"

#include <pelvane/io_manager.h>

#include <condition_variable>
#include <memory>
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

    // While a request that signals this event is under way: what a waiter runs to complete it
    // itself (see CompletionReader). Set forgets it. A program does not signal an event that a
    // request under way owns, so the reader only ever ends a wait through that request.
    void CompletedThrough(std::weak_ptr<CompletionReader> reader);

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signaled_;
    std::weak_ptr<CompletionReader> reader_;
};

}  // namespace pelvane::winapi
