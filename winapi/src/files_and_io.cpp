// Opening device paths, and device control, reads and writes on the open handles, overlapped
// or synchronous; GetOverlappedResult and CancelIo.
#include "device_file_object.h"
#include "driver_registry.h"
#include "last_error.h"
#include "nt_status.h"
#include "testing_state.h"

#include <atomic>

using namespace pelvane::winapi;

namespace {

// Starts one request and, on a synchronous handle, waits for its end. The result is the
// Win32 call's: TRUE when the request has ended successfully, FALSE with the last error
// ERROR_IO_PENDING when it is under way, FALSE with its error otherwise.
BOOL Submit(HANDLE handle, const Request::Parameters& parameters, LPDWORD bytes,
            LPOVERLAPPED overlapped) {
    if (bytes != nullptr) {
        *bytes = 0;
    }
    const auto file = FindObject<DeviceFileObject>(handle);
    if (!file) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (file->overlapped() && overlapped == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((parameters.input == nullptr && parameters.inputLength != 0) ||
        (parameters.output == nullptr && parameters.outputLength != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<Event> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = FindObject<Event>(overlapped->hEvent);
        if (!event) {
            return Fail(ERROR_INVALID_HANDLE);
        }
    }
    std::shared_ptr<Request> request;
    try {
        request = std::make_shared<Request>(file, parameters, overlapped, std::move(event));
        // Before the request is registered, so that a failure here leaves nothing behind.
        DeviceFileObject::CancelAtThreadExit(file);
        if (!file->Register(request)) {
            return Fail(ERROR_INVALID_HANDLE);  // closed by another thread meanwhile
        }
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    request->Begin();
    switch (parameters.kind) {
        case IoRequest::Kind::Control:
            file->device().DeviceControl(request);
            break;
        case IoRequest::Kind::Read:
            file->device().Read(request);
            break;
        case IoRequest::Kind::Write:
            file->device().Write(request);
            break;
    }
    if (!request->EndDispatch(file->device())) {
        if (file->overlapped()) {
            return Fail(ERROR_IO_PENDING);
        }
        request->AwaitEnd();
    }
    if (bytes != nullptr) {
        *bytes = request->bytes();
    }
    return request->error() == ERROR_SUCCESS ? TRUE : Fail(request->error());
}

// A zero length means no buffer, whatever the pointer.
const void* BufferOrNull(const void* buffer, DWORD length) {
    return length == 0 ? nullptr : buffer;
}
void* BufferOrNull(void* buffer, DWORD length) {
    return length == 0 ? nullptr : buffer;
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
    if (testing::TakeCreateFileFailure()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (path == nullptr || disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        GUID interfaceClass;
        std::string instance;
        if (!ParseDevicePath(path, interfaceClass, instance)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        std::unique_ptr<DeviceFile> device;
        DWORD error = OpenDeviceInstance(interfaceClass, instance, device);
        if (error == ERROR_SUCCESS && !device) {
            error = ERROR_GEN_FAILURE;  // a driver that reports success must give a file
        }
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        return Handles().Insert(std::make_shared<DeviceFileObject>(
            std::move(device), (flags & FILE_FLAG_OVERLAPPED) != 0));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength,
                            LPVOID output, DWORD outputLength, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped) {
    return Submit(device,
                  {IoRequest::Kind::Control, code, BufferOrNull(input, inputLength), inputLength,
                   BufferOrNull(output, outputLength), outputLength},
                  bytesReturned, overlapped);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped) {
    return Submit(file,
                  {IoRequest::Kind::Read, 0, nullptr, 0, BufferOrNull(buffer, length), length},
                  bytesRead, overlapped);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) {
    return Submit(file,
                  {IoRequest::Kind::Write, 0, BufferOrNull(buffer, length), length, nullptr, 0},
                  bytesWritten, overlapped);
}

// Reads the record only: Internal (STATUS_PENDING while under way, then the final status) and
// InternalHigh (the bytes moved). As on Windows, the file handle serves only to wait on a record
// without an event: a request with an event is awaited through it even when the file has been
// closed meanwhile, so the call never returns while the request may still write the record.
// Waiting stops as soon as Internal shows the end, so an auto-reset event already consumed by a
// WaitForSingleObject does not make it hang.
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                                BOOL wait) {
    if (overlapped == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::atomic_ref<ULONG_PTR> internal(overlapped->Internal);
    const auto underWay = [&internal] {
        return internal.load(std::memory_order_acquire) == STATUS_PENDING;
    };
    if (underWay()) {
        if (!wait) {
            // Still under way: it ends all the same, whether or not the program waits later.
            if (const auto object = FindObject<DeviceFileObject>(file)) {
                object->ReadLater();
            }
            return Fail(ERROR_IO_INCOMPLETE);
        }
        if (overlapped->hEvent != nullptr) {
            const auto event = FindObject<Event>(overlapped->hEvent);
            if (!event) {
                return Fail(ERROR_INVALID_HANDLE);
            }
            while (underWay()) {
                event->Wait(INFINITE);
            }
        } else {
            const auto object = FindObject<DeviceFileObject>(file);
            if (!object) {
                return Fail(ERROR_INVALID_HANDLE);
            }
            object->AwaitEnd(*overlapped);
        }
    }
    const DWORD error = ErrorOf(internal.load(std::memory_order_acquire));
    if (bytesTransferred != nullptr) {
        *bytesTransferred = static_cast<DWORD>(
            std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load(std::memory_order_relaxed));
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI CancelIo(HANDLE file) {
    const auto object = FindObject<DeviceFileObject>(file);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    try {
        object->CancelRequestsOf(ThisThread());
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE;
}
