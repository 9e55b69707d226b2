// An open device file and the requests made on it. A request ends exactly once: its result is
// published into the caller's OVERLAPPED (InternalHigh, then Internal) and its event is
// signalled, by whichever thread sees it end last: the dispatching call, when the driver
// completed it before dispatch returned, or else the thread that completes it.
#pragma once

#include "event.h"
#include "handle_table.h"

#include <pelvane/io_manager.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pelvane::winapi {

class DeviceFileObject;

// The calling thread, as the starter of requests: a number no other thread of the process has
// had or will have, unlike a thread id, which the system gives out again.
std::uint64_t ThisThread();

class Request final : public IoRequest {
public:
    struct Parameters {
        Kind kind;
        DWORD code;
        const void* input;
        DWORD inputLength;
        void* output;
        DWORD outputLength;
    };

    // `overlapped` is the caller's record, or null for a synchronous call without one;
    // `event` is the object behind its hEvent, captured now so that the handle may be closed
    // and reused meanwhile.
    Request(std::shared_ptr<DeviceFileObject> file, const Parameters& parameters,
            OVERLAPPED* overlapped, std::shared_ptr<Event> event);

    Kind kind() const override { return parameters_.kind; }
    DWORD code() const override { return parameters_.code; }
    const void* input() const override { return parameters_.input; }
    DWORD inputLength() const override { return parameters_.inputLength; }
    void* output() const override { return parameters_.output; }
    DWORD outputLength() const override { return parameters_.outputLength; }
    void Complete(DWORD error, DWORD bytes) override;
    void CompletedThrough(const std::weak_ptr<CompletionReader>& reader) override;

    std::uint64_t starter() const { return starter_; }
    // Whether `overlapped` is the caller's record of this request.
    bool Records(const OVERLAPPED& overlapped) const { return overlapped_ == &overlapped; }

    // Marks the OVERLAPPED as under way and resets its event; called before dispatch.
    void Begin();
    // Called when the driver's dispatch has returned: true when the request has ended (its
    // result is published), false when it is still under way. A cancellation that came
    // during dispatch is passed on to `device` now.
    bool EndDispatch(DeviceFile& device);
    // Blocks until the request has ended and its result is published.
    void AwaitEnd();
    // Makes the request end without a waiter (see CompletionReader::ReadLater).
    void ReadLater();
    // A cancellation sweep reached this request: true when the driver is to be asked to
    // cancel it now; while dispatch is still running the request is cancelled right after.
    bool TakeCancel();

    // The outcome; valid once the request has ended.
    DWORD error() const { return error_; }
    DWORD bytes() const { return bytes_; }

private:
    // Dispatching: the driver's dispatch call is running and Complete has not come.
    // Pending: dispatch returned, Complete has not come. Ending: Complete came, the result is
    // being published. Done: published.
    enum class State { Dispatching, Pending, Ending, Done };

    void Publish();

    const Parameters parameters_;
    const std::uint64_t starter_ = ThisThread();
    OVERLAPPED own_{};
    OVERLAPPED* const overlapped_;
    const std::shared_ptr<Event> event_;
    std::weak_ptr<CompletionReader> reader_;
    // Released once the request has ended: a closed file lives as long as requests on it are
    // under way.
    std::shared_ptr<DeviceFileObject> file_;

    std::mutex mutex_;
    std::condition_variable ended_;
    State state_ = State::Dispatching;
    bool cancelAfterDispatch_ = false;
    DWORD error_ = ERROR_SUCCESS;
    DWORD bytes_ = 0;
};

class DeviceFileObject final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::File;

    DeviceFileObject(std::unique_ptr<DeviceFile> device, bool overlapped)
        : Object(kKind), device_(std::move(device)), overlapped_(overlapped) {}

    DeviceFile& device() { return *device_; }
    // Opened with FILE_FLAG_OVERLAPPED: calls return at once, with ERROR_IO_PENDING when the
    // request is left under way. Otherwise every call waits until its request has ended.
    bool overlapped() const { return overlapped_; }

    // Adds a request about to be dispatched, on the thread that starts it; false once the
    // handle has been closed. May throw std::bad_alloc.
    bool Register(const std::shared_ptr<Request>& request);
    // Makes the end of the calling thread cancel the requests it started on `file`, as on
    // Windows. May throw std::bad_alloc.
    static void CancelAtThreadExit(const std::shared_ptr<DeviceFileObject>& file);
    // Takes an ending request off the list, before its result is published, so that a caller
    // who sees the result and closes the handle finds nothing under way.
    void Unregister(const Request& request);
    // Wakes AwaitEnd once a result has been published.
    void RequestEnded();
    // Blocks until the request behind `overlapped` has ended; the signal used when the record
    // has no event.
    void AwaitEnd(OVERLAPPED& overlapped);
    // Makes the requests under way end without a waiter: the program looks at one.
    void ReadLater();
    // Asks the driver to cancel the requests under way that `thread` started.
    void CancelRequestsOf(std::uint64_t thread);
    // Cancels everything under way; no further request is accepted. The driver hears Closed
    // now, or with the end of the last request.
    void HandleClosed() override;

private:
    void Cancel(const std::vector<std::shared_ptr<Request>>& requests);

    const std::unique_ptr<DeviceFile> device_;
    const bool overlapped_;

    std::mutex mutex_;
    std::condition_variable requestEnded_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Request>> underWay_;
};

}  // namespace pelvane::winapi
