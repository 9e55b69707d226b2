// One open handle of the generic driver, and the opened device that the handles on one instance
// share.
#pragma once

#include "generic_driver.h"
#include "usb_host.h"

#include <pelvane/io_manager.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace pelvane::driver {

// A device instance whose USB device is open. It lives as long as a handle on it (or a request
// of such a handle still being configured); the device is released with it.
struct Instance {
    Instance(std::shared_ptr<UsbHost> usbHost, std::shared_ptr<UsbDevice> usbDevice);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::shared_ptr<UsbHost> host;  // outlives the device it opened
    const std::shared_ptr<UsbDevice> device;

    std::mutex mutex;
    // Set by the last configuration request that succeeded; cleared when one fails, because the
    // device may then be half configured.
    bool configured = false;
    // The interfaces that request selected, with the largest transfer each may carry.
    std::map<std::uint8_t, std::uint32_t> maxTransferSizes;
};

std::unique_ptr<winapi::DeviceFile> MakeDriverFile(GenericDriver& driver,
                                                   std::shared_ptr<Instance> instance);

}  // namespace pelvane::driver
