// For tests that drive the device objects directly: a device list of the module's interface
// class for the length of one step, a device opened and configured so pipes can bind, and a
// pipe bound.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "Interfaceusb.h"

namespace pelvane::link::testing {

class DeviceList {
public:
    DeviceList() : set_(CUsbIo::BuildDeviceList(&ModuleInterfaceClass)) {}
    ~DeviceList() {
        if (set_ != nullptr) {
            SetupDiDestroyDeviceInfoList(set_);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// Opens `device` on instance 0 and gives it the module's configuration, as the search does.
inline ::testing::AssertionResult OpenConfigured(CUsbIo& device) {
    DeviceList list;
    LinkStatus status = device.OpenInstance(0, list.get(), &ModuleInterfaceClass);
    if (status != StatusSuccess) {
        return ::testing::AssertionFailure() << "OpenInstance: " << status;
    }
    ConfigurationRequest request;
    std::memset(&request, 0, sizeof(request));
    request.InterfaceCount = 1;
    request.Interfaces[0].MaxTransferSize = FrameLength;
    status = device.ApplyConfiguration(request);
    if (status != StatusSuccess) {
        return ::testing::AssertionFailure() << "ApplyConfiguration: " << status;
    }
    return ::testing::AssertionSuccess();
}

// Binds `pipe` to `endpoint` on instance 0, which must be open and configured already.
inline ::testing::AssertionResult Bind(CUsbIoPipe& pipe, std::uint8_t endpoint) {
    DeviceList list;
    const LinkStatus status = pipe.BindEndpoint(0, endpoint, list.get(), &ModuleInterfaceClass);
    if (status != StatusSuccess) {
        return ::testing::AssertionFailure() << "BindEndpoint: " << status;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace pelvane::link::testing
