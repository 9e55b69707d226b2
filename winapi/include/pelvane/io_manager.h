// The I/O manager's side for drivers: a driver registers the device interface class it serves,
// lists its instances, opens them, and completes the requests made on the open handles.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvane::winapi {

// What brings a driver's completions about when they arrive only while some thread reads them
// (the service's connection): a thread that waits for one of its requests runs it, and so
// completes the request itself instead of being woken by another thread.
class CompletionReader {
public:
    virtual ~CompletionReader() = default;

    // Reads and completes what arrives until `ended` holds, `deadline` passes (none: no limit)
    // or nothing is under way any more. Returns at once when another thread reads: that thread
    // completes the request, and the waiter is woken as usual.
    virtual void ReadUntil(const std::function<bool()>& ended,
                           std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // Makes what is under way end without a waiter: the program looks at a request without
    // waiting for it, or leaves it to be cancelled.
    virtual void ReadLater() = 0;
};

// One request made on an open handle (DeviceIoControl, ReadFile or WriteFile). The caller's
// buffers stay valid until the request has been completed; a driver must not touch them after
// Complete. Complete is called exactly once, from any thread: before the dispatching call
// returns (the request then ends at once) or later (the caller saw ERROR_IO_PENDING).
class IoRequest {
public:
    enum class Kind { Control, Read, Write };

    virtual ~IoRequest() = default;

    virtual Kind kind() const = 0;
    // The control code; 0 for reads and writes.
    virtual DWORD code() const = 0;
    // Control input, or the bytes to write; null with length 0 when there are none.
    virtual const void* input() const = 0;
    virtual DWORD inputLength() const = 0;
    // Control output, or the room for the bytes read; null with length 0 when there is none.
    virtual void* output() const = 0;
    virtual DWORD outputLength() const = 0;

    // Ends the request: error is ERROR_SUCCESS or a Windows error code, bytes the number of
    // bytes moved (also reported on failure). Later calls are ignored.
    virtual void Complete(DWORD error, DWORD bytes) = 0;

    // Names, before the request is left under way, what a thread waiting for it may run to
    // complete it itself; a driver whose completions come from a thread of its own names
    // nothing. A request nobody waits for through the I/O manager keeps nothing of it.
    virtual void CompletedThrough(const std::weak_ptr<CompletionReader>& /*reader*/) {}
};

using IoRequestPtr = std::shared_ptr<IoRequest>;

// A driver's state for one open handle. Destroyed when the handle is closed, after the I/O
// manager has asked it to cancel whatever is still under way on it.
// If requests are still under way then, it is destroyed when the last of them has ended: by
// the Complete of that request when it comes from a thread of the driver, so a driver must not
// touch the file after such a Complete. It is never destroyed inside one of its own methods.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;

    // Each starts a request; the driver completes it now or keeps it and completes it later.
    virtual void DeviceControl(IoRequestPtr request) = 0;
    virtual void Read(IoRequestPtr request) = 0;
    virtual void Write(IoRequestPtr request) = 0;

    // Asks the driver to end a request of this handle that is under way; the driver completes
    // it with ERROR_OPERATION_ABORTED unless it has already ended. May complete it later.
    virtual void Cancel(const IoRequest& request) = 0;

    // The handle has been closed and nothing is under way on it any more, nor will be: called
    // once, inside CloseHandle when nothing was under way, or else inside the Complete of the
    // last request. What the handle holds can be let go here, before a caller that saw its
    // requests end has returned from CloseHandle; the file itself may live on a little longer.
    virtual void Closed() {}
};

class Driver {
public:
    virtual ~Driver() = default;

    // The names of the instances present now, in instance order. A name is not empty and
    // holds no '#' and no '\\'. The I/O manager turns each into the device path
    // "\\?\<name>#{<interface class, lower case>}".
    virtual std::vector<std::string> ListInstances() = 0;

    // Opens an instance by name: ERROR_SUCCESS and the file, or a Windows error code
    // (ERROR_FILE_NOT_FOUND when no such instance is present).
    virtual DWORD Open(const std::string& instance, std::unique_ptr<DeviceFile>& file) = 0;
};

// Makes `driver` serve `interfaceClass` from now on, replacing any driver registered for it
// before; null unregisters. The driver must outlive its registration.
PELVANE_WINAPI void RegisterDriver(const GUID& interfaceClass, Driver* driver);

// The device path of an instance: "\\?\<instance>#{<interface class, lower case>}", as
// SetupDiGetDeviceInterfaceDetailA reports it and CreateFileA opens it.
PELVANE_WINAPI std::string DevicePath(const GUID& interfaceClass, const std::string& instance);

}  // namespace pelvane::winapi
