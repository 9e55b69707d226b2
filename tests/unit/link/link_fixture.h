// The fixture the link tests share: the driver runs on a simulated host of the test's own, the
// library's objects start closed with a zero FrameBuffer (as after loading), and at the end
// everything the test opened must be closed again.
#pragma once

#include <gtest/gtest.h>

#include <pelvane/io_manager.h>
#include <pelvane/winapi_testing.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Interfaceusb.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace pelvane::link::testing {

using driver::DeviceDescriptors;
using driver::Exchange;
using driver::SimulatedDevice;
using driver::SimulatedHost;

inline std::vector<std::byte> Bytes(std::initializer_list<int> values) {
    std::vector<std::byte> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

// The device path under which the driver offers the instance of that name.
inline std::string PathOf(const std::string& instance) {
    return winapi::DevicePath(ModuleInterfaceClass, instance);
}

inline std::vector<std::byte> FrameBufferBytes() {
    std::vector<std::byte> bytes(FrameLength);
    std::memcpy(bytes.data(), FrameBuffer, FrameLength);
    return bytes;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::testing::ResetFailures();
        host_ = std::make_shared<SimulatedHost>();
        driver::testing::InstallHost(host_);
        winapi::testing::ClearEnumerationLog();
        std::memset(FrameBuffer, 0, FrameLength);
    }

    void TearDown() override {
        CloseModule();
        winapi::testing::ResetFailures();
        EXPECT_EQ(winapi::testing::CountOpen(), winapi::testing::OpenCounts{})
            << "a handle, event or device list was left open";
        driver::testing::ResetDriver();
        host_.reset();
    }

    std::shared_ptr<SimulatedDevice> AddModule(const std::string& name = "module") {
        return host_->AddDevice(name, driver::ModuleDescriptors());
    }
    std::shared_ptr<SimulatedDevice> AddOther(const std::string& name = "other") {
        return host_->AddDevice(name, driver::OtherDeviceDescriptors());
    }
    // A module whose interface holds only the given endpoints.
    std::shared_ptr<SimulatedDevice> AddModuleWithEndpoints(std::vector<std::uint8_t> addresses) {
        driver::DeviceShape shape;
        shape.vendor = ModuleVendorId;
        shape.product = ModuleProductId;
        for (std::uint8_t address : addresses) {
            shape.endpoints.push_back({address, driver::EndpointType::Interrupt, 8});
        }
        return host_->AddDevice("module", driver::BuildDescriptors(shape));
    }

    std::size_t OpenFiles() const { return winapi::testing::CountOpen().files; }

    std::shared_ptr<SimulatedHost> host_;
};

}  // namespace pelvane::link::testing
