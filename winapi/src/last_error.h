// The one way a failing Windows call of this layer reports: the thread's last error, and FALSE.
#pragma once

#include <windows.h>

namespace pelvane::winapi {

inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace pelvane::winapi
