// Hooks for tests only: the USB host the generic driver runs on and the interface version it
// reports, so that tests can run it on simulated devices and reach the version checks above it.
// Only the tests' build of the layer (Pelvane::Win32, tests/support) has them.
#pragma once

#include "usb_host.h"

#include <pelvane/io_manager.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelvane::driver::testing {

// The driver uses `host` from now on; null goes back to the default host. Call it while no
// handle on the driver is open.
PELVANE_WINAPI void InstallHost(std::shared_ptr<UsbHost> host);

// What RequestQueryDriverInfo reports from now on (0x0141 unless a test sets another).
PELVANE_WINAPI void SetInterfaceVersion(std::uint16_t version);

// Back to the default host and interface version; the same rule as InstallHost holds.
PELVANE_WINAPI void ResetDriver();

// How many instances have their USB device open now (one per instance, whatever the number of
// handles on it).
PELVANE_WINAPI std::size_t CountOpenInstances();

// Opens an instance as CreateFileA does, but hands the driver's own file to the test, which then
// plays the I/O manager's part: it can tell the file that its handle was closed
// (DeviceFile::Closed) while still holding it, as a thread finishing the handle's last
// completion does. ERROR_SUCCESS or the driver's error.
PELVANE_WINAPI DWORD OpenDriverFile(const std::string& instance,
                                    std::unique_ptr<winapi::DeviceFile>& file);

}  // namespace pelvane::driver::testing
