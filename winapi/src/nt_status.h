// OVERLAPPED.Internal keeps NT statuses, as on Windows, so that a program reading it (or using
// HasOverlappedIoCompleted) sees what it would see there. A request's outcome is a Windows error
// code; these two turn one into the other, and nothing else does.
#pragma once

#include <windows.h>

namespace pelvane::winapi {

// The status kept for a request that ended with `error`: 0 for success, otherwise the NT status
// that carries a Windows error code (severity error, facility 7, the code in the low 16 bits),
// which is never STATUS_PENDING and gives back the same code.
constexpr ULONG_PTR StatusOf(DWORD error) {
    return error == ERROR_SUCCESS ? 0 : ULONG_PTR{0xC0070000u | (error & 0xFFFFu)};
}

// The Windows error code of a request's final status.
constexpr DWORD ErrorOf(ULONG_PTR status) {
    return status == 0 ? ERROR_SUCCESS : static_cast<DWORD>(status & 0xFFFFu);
}

}  // namespace pelvane::winapi
