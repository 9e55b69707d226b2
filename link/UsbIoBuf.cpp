// CUsbIoBuf: a transfer record and the lifetime of its completion event.
#include "UsbIoBuf.h"

#include <cstring>

CUsbIoBuf::CUsbIoBuf(void* memory, DWORD size)
    : LengthWanted(0),
      LengthDone(0),
      TransferStatus(StatusSuccess),
      Memory(static_cast<BYTE*>(memory)),
      Capacity(size) {
    std::memset(&Completion, 0, sizeof(Completion));
    Completion.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CUsbIoBuf::~CUsbIoBuf() {
    if (Completion.hEvent != nullptr) {
        CloseHandle(Completion.hEvent);
    }
}
