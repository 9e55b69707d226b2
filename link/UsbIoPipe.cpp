// CUsbIoPipe: binding a handle to an endpoint, and timed reads and writes over CUsbIoBuf.
#include "UsbIoPipe.h"

#include <cstring>

LinkStatus CUsbIoPipe::BindEndpoint(DWORD index, std::uint8_t endpointAddress, HDEVINFO deviceList,
                                    const GUID* interfaceClass) {
    LinkStatus status = OpenInstance(index, deviceList, interfaceClass);
    if (status != StatusSuccess) {
        return status;
    }
    BindRequest request;
    std::memset(&request, 0, sizeof(request));
    request.EndpointAddress = endpointAddress;
    return ControlRequest(RequestBindEndpoint, &request, sizeof(request), nullptr, 0);
}

bool CUsbIoPipe::HasEvent(CUsbIoBuf& buffer) {
    if (buffer.Completion.hEvent == nullptr) {
        buffer.TransferStatus = StatusOutOfMemory;
        return false;
    }
    return true;
}

bool CUsbIoPipe::NoteSubmission(CUsbIoBuf& buffer, BOOL completedAtOnce) {
    if (completedAtOnce) {
        buffer.TransferStatus = StatusSuccess;
        return true;
    }
    buffer.TransferStatus = GetLastError();
    return buffer.TransferStatus == ERROR_IO_PENDING;
}

bool CUsbIoPipe::SubmitRead(CUsbIoBuf& buffer) {
    return HasEvent(buffer) &&
           NoteSubmission(buffer, ReadFile(DeviceHandle, buffer.Memory, buffer.LengthWanted,
                                           &buffer.LengthDone, &buffer.Completion));
}

bool CUsbIoPipe::SubmitWrite(CUsbIoBuf& buffer) {
    return HasEvent(buffer) &&
           NoteSubmission(buffer, WriteFile(DeviceHandle, buffer.Memory, buffer.LengthWanted,
                                            &buffer.LengthDone, &buffer.Completion));
}

LinkStatus CUsbIoPipe::AwaitTransfer(CUsbIoBuf& buffer, DWORD milliseconds) {
    if (buffer.TransferStatus == StatusSuccess) {
        return StatusSuccess;
    }
    if (buffer.TransferStatus != ERROR_IO_PENDING) {
        return buffer.TransferStatus;
    }
    if (WaitForSingleObject(buffer.Completion.hEvent, milliseconds) == WAIT_TIMEOUT) {
        return StatusWaitExpired;
    }
    buffer.TransferStatus =
        GetOverlappedResult(DeviceHandle, &buffer.Completion, &buffer.LengthDone, FALSE)
            ? StatusSuccess
            : GetLastError();
    return buffer.TransferStatus;
}

LinkStatus CUsbIoPipe::TransferWithTimeout(bool (CUsbIoPipe::*submit)(CUsbIoBuf&), void* memory,
                                           DWORD& length, DWORD milliseconds) {
    CUsbIoBuf buffer(memory, length);
    buffer.LengthWanted = length;
    // The submission's result is not needed: AwaitTransfer acts on TransferStatus.
    (this->*submit)(buffer);
    LinkStatus status = AwaitTransfer(buffer, milliseconds);
    if (status == StatusWaitExpired) {
        // The transfer must have ended before its record and the caller's memory go away.
        CancelTransfers();
        AwaitTransfer(buffer, INFINITE);
    }
    length = buffer.LengthDone;
    return status;
}

LinkStatus CUsbIoPipe::ReadWithTimeout(void* memory, DWORD& length, DWORD milliseconds) {
    return TransferWithTimeout(&CUsbIoPipe::SubmitRead, memory, length, milliseconds);
}

LinkStatus CUsbIoPipe::WriteWithTimeout(void* memory, DWORD& length, DWORD milliseconds) {
    return TransferWithTimeout(&CUsbIoPipe::SubmitWrite, memory, length, milliseconds);
}
