// The drivers registered with the I/O manager, one per device interface class, and the
// device paths that name their instances.
#pragma once

#include <pelvane/io_manager.h>

#include <memory>
#include <string>
#include <vector>

namespace pelvane::winapi {

// Splits a device path into its interface class and instance name; false when it is not one.
bool ParseDevicePath(const char* path, GUID& interfaceClass, std::string& instance);

// The device paths of the instances present now; empty when no driver serves the class.
std::vector<std::string> ListDevicePaths(const GUID& interfaceClass);

// Opens an instance through the driver of its class: ERROR_SUCCESS and the file, the driver's
// error, or ERROR_FILE_NOT_FOUND when no driver serves the class.
DWORD OpenDeviceInstance(const GUID& interfaceClass, const std::string& instance,
                         std::unique_ptr<DeviceFile>& file);

}  // namespace pelvane::winapi
