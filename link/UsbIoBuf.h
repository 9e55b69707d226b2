// CUsbIoBuf: the record of one read or write on a pipe, with its own completion event. It
// never owns the memory it describes: the caller keeps that alive until the transfer ended.
#pragma once

#include <windows.h>

#include "LinkStatus.h"

class CUsbIoBuf {
public:
    CUsbIoBuf(void* memory, DWORD size);
    ~CUsbIoBuf();

    CUsbIoBuf(const CUsbIoBuf&) = delete;
    CUsbIoBuf& operator=(const CUsbIoBuf&) = delete;

    DWORD LengthWanted;
    DWORD LengthDone;
    // 0 once complete, ERROR_IO_PENDING while under way, else the transfer's error.
    LinkStatus TransferStatus;
    BYTE* Memory;
    DWORD Capacity;
    // Its event is null when it could not be created; such a record is never submitted.
    OVERLAPPED Completion;
};
