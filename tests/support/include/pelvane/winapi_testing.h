// Hooks for tests only: failures on demand and counts of what is open, so that a test can
// reach the out-of-memory and cannot-open paths of its callers and show that nothing leaks.
// Only the tests' build of the layer (Pelvane::Win32, tests/support) has them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

namespace pelvane::winapi::testing {

// The next `count` calls of CreateEventA fail with ERROR_NOT_ENOUGH_MEMORY.
PELVANE_WINAPI void FailNextCreateEvent(unsigned count = 1);
// The next `count` calls of CreateFileA fail with ERROR_ACCESS_DENIED.
PELVANE_WINAPI void FailNextCreateFile(unsigned count = 1);
// The next `count` calls of SetupDiGetClassDevsA fail with ERROR_NOT_ENOUGH_MEMORY.
PELVANE_WINAPI void FailNextGetClassDevs(unsigned count = 1);

struct OpenCounts {
    std::size_t events = 0;
    std::size_t files = 0;
    std::size_t deviceInfoSets = 0;

    std::size_t total() const { return events + files + deviceInfoSets; }
    bool operator==(const OpenCounts&) const = default;
};

// What is open in the handle table now.
PELVANE_WINAPI OpenCounts CountOpen();

// The indexes asked of SetupDiEnumDeviceInterfaces since the last ClearEnumerationLog, in order.
PELVANE_WINAPI std::vector<DWORD> EnumerationLog();
PELVANE_WINAPI void ClearEnumerationLog();

// Forgets pending failures; counts and the log are not touched.
PELVANE_WINAPI void ResetFailures();

}  // namespace pelvane::winapi::testing
