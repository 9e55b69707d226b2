// The state behind the test hooks of winapi_testing.h, as the Windows functions consult it.
#pragma once

#include <windows.h>

namespace pelvane::winapi::testing {

// True (and one fewer failure pending) when this call is to fail.
bool TakeCreateEventFailure();
bool TakeCreateFileFailure();
bool TakeGetClassDevsFailure();

void LogEnumeration(DWORD index);

}  // namespace pelvane::winapi::testing
