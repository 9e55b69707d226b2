// CUsbIoPipe: a device instance whose handle is bound to one endpoint, and the reads and
// writes on it, each awaited with a time-out.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>

#include "LinkStatus.h"
#include "UsbIo.h"
#include "UsbIoBuf.h"

class CUsbIoPipe : public CUsbIo {
public:
    CUsbIoPipe() = default;
    ~CUsbIoPipe() override = default;

    // Opens the index-th interface (as OpenInstance) and binds the handle to the endpoint. On
    // a pipe that is already open the bind request is made again on the handle it holds.
    LinkStatus BindEndpoint(DWORD index, std::uint8_t endpointAddress, HDEVINFO deviceList,
                            const GUID* interfaceClass);

    // True when the transfer completed at once or is under way; its outcome is in
    // TransferStatus either way.
    bool SubmitRead(CUsbIoBuf& buffer);
    bool SubmitWrite(CUsbIoBuf& buffer);
    // Waits at most `milliseconds` (INFINITE for no limit) for a submitted transfer to end.
    // StatusWaitExpired leaves it under way, so it can be awaited again.
    LinkStatus AwaitTransfer(CUsbIoBuf& buffer, DWORD milliseconds);

    // Move up to `length` bytes; `length` comes back as the number moved. A transfer that
    // outlives `milliseconds` is cancelled and its end awaited before the memory is handed
    // back, and the result is StatusWaitExpired.
    LinkStatus ReadWithTimeout(void* memory, DWORD& length, DWORD milliseconds);
    LinkStatus WriteWithTimeout(void* memory, DWORD& length, DWORD milliseconds);

private:
    // Both directions share one shape; `submit` is SubmitRead or SubmitWrite.
    LinkStatus TransferWithTimeout(bool (CUsbIoPipe::*submit)(CUsbIoBuf&), void* memory,
                                   DWORD& length, DWORD milliseconds);
    // False, with StatusOutOfMemory, for a record whose event could not be created: without
    // it the end of the transfer could never be seen, so nothing may be submitted.
    static bool HasEvent(CUsbIoBuf& buffer);
    // What every submission does with the platform call's result.
    static bool NoteSubmission(CUsbIoBuf& buffer, BOOL completedAtOnce);
};
