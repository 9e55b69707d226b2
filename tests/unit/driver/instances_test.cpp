// The driver's instances: enumeration, several handles on one instance, a device that fails to
// open, and a device that leaves while handles are open on it.
#include "driver_fixture.h"

#include <pelvane/io_manager.h>

#include <array>
#include <memory>

namespace pelvane::driver {
namespace {

using InstanceTest = DriverTest;

TEST_F(InstanceTest, InstancesAreTheHostsDevicesInOrder) {
    ASSERT_NE(host_->AddDevice("other", OtherDeviceDescriptors()), nullptr);
    const std::vector<std::string> paths = DevicePaths();
    EXPECT_EQ(paths,
              (std::vector<std::string>{"\\\\?\\sim-module#{325ddf96-938c-11d3-9e34-0080c82727f4}",
                                        "\\\\?\\other#{325ddf96-938c-11d3-9e34-0080c82727f4}"}));
    // Each path opens its own device.
    std::array<std::byte, 18> descriptor{};
    ASSERT_EQ(
        Control(Open(1), kQueryDescriptor, DescriptorQuery(0, 1), descriptor.data(), 18).error,
        ERROR_SUCCESS);
    EXPECT_EQ(descriptor[8], std::byte{0xC0});
    EXPECT_EQ(host_->Device("other")->Opens(), 1u);
    EXPECT_EQ(module_->Opens(), 0u);
}

// CloseHandle tells the driver when the last handle closes with nothing under way, and a
// thread that has just delivered the handle's last result may still hold its file then. The
// device must go at that moment, not with the file: a caller that closed the module (say,
// ClosePelvane) finds a detached kernel driver given back as soon as CloseHandle returns.
TEST_F(InstanceTest, TheDeviceGoesWhenTheHandleIsClosedNotWithItsFile) {
    std::unique_ptr<winapi::DeviceFile> file;
    ASSERT_EQ(testing::OpenDriverFile("sim-module", file), ERROR_SUCCESS);
    ASSERT_TRUE(module_->IsOpen());
    file->Closed();
    EXPECT_FALSE(module_->IsOpen());
    EXPECT_EQ(testing::CountOpenInstances(), 0u);
    file.reset();
    EXPECT_EQ(module_->Opens(), 1u);
}

TEST_F(InstanceTest, HandlesShareOneOpeningOfTheDevice) {
    HANDLE first = Open();
    HANDLE second = Open();
    HANDLE third = Open();
    EXPECT_EQ(module_->Opens(), 1u);
    EXPECT_EQ(testing::CountOpenInstances(), 1u);
    Close(first);
    Close(third);
    EXPECT_TRUE(module_->IsOpen());
    // The configuration made on one handle serves the others while the device stays open.
    ASSERT_EQ(Configure(second).error, ERROR_SUCCESS);
    HANDLE fourth = Open();
    EXPECT_EQ(Bind(fourth, 0x81).error, ERROR_SUCCESS);
    Close(second);
    Close(fourth);
    EXPECT_FALSE(module_->IsOpen());
    EXPECT_EQ(testing::CountOpenInstances(), 0u);

    // Opened again, the device starts unconfigured for the driver.
    HANDLE fifth = Open();
    EXPECT_EQ(module_->Opens(), 2u);
    EXPECT_EQ(Bind(fifth, 0x81).error, ERROR_NOT_READY);
}

TEST_F(InstanceTest, ADeviceThatCannotBeOpenedGivesTheHostsCode) {
    module_->FailOpen(ERROR_ACCESS_DENIED);
    const std::vector<std::string> paths = DevicePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(OpenPath(paths[0]), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(testing::CountOpenInstances(), 0u);
    module_->FailOpen(ERROR_SUCCESS);
    EXPECT_NE(OpenPath(paths[0]), INVALID_HANDLE_VALUE);
}

TEST_F(InstanceTest, APathOfADeviceThatLeftCannotBeOpened) {
    const std::vector<std::string> paths = DevicePaths();
    module_->Unplug();
    EXPECT_TRUE(DevicePaths().empty());
    EXPECT_EQ(OpenPath(paths[0]), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(InstanceTest, ADeviceThatLeavesFailsEveryLaterRequest) {
    Pipes pipes = OpenPipes();
    module_->SetExchange(Exchange::NoReply());
    std::array<std::byte, 8> frame{};
    {
        Request request;
        ASSERT_TRUE(request.StartRead(pipes.reply, frame.data(), 8));
        module_->Unplug();
        request.ExpectEnd(pipes.reply, ERROR_DEVICE_NOT_CONNECTED);
    }

    std::array<std::byte, 18> out{};
    EXPECT_EQ(Control(pipes.device, kQueryDriverInfo, {}, out.data(), 12).error,
              ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Control(pipes.device, kQueryDescriptor, DescriptorQuery(0, 1), out.data(), 18).error,
              ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Configure(pipes.device).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Bind(pipes.reply, 0x81).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Control(pipes.device, 0x80942000, {}).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Write(pipes.command, frame.data(), 8).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Read(pipes.reply, frame.data(), 8).error, ERROR_DEVICE_NOT_CONNECTED);
    // The device stays held until its last handle closes.
    EXPECT_TRUE(module_->IsOpen());
}

TEST_F(InstanceTest, ADeviceThatComesBackIsOpenedAnew) {
    Pipes before = OpenPipes();
    module_->Unplug();
    module_->Replug();
    // Handles from before stay on the device that left.
    std::array<std::byte, 8> frame{};
    EXPECT_EQ(Write(before.command, frame.data(), 8).error, ERROR_DEVICE_NOT_CONNECTED);

    Pipes after = OpenPipes();
    EXPECT_EQ(module_->Opens(), 2u);
    EXPECT_EQ(testing::CountOpenInstances(), 2u);
    EXPECT_EQ(Write(after.command, frame.data(), 8).error, ERROR_SUCCESS);
    EXPECT_EQ(Read(after.reply, frame.data(), 8).bytes, 8u);
}

TEST_F(InstanceTest, ADeviceThatLeavesMidExchange) {
    Pipes pipes = OpenPipes();
    module_->UnplugAfterTransfers(1);
    std::array<std::byte, 8> frame{};
    EXPECT_EQ(Write(pipes.command, frame.data(), 8).error, ERROR_SUCCESS);
    EXPECT_EQ(Read(pipes.reply, frame.data(), 8).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(module_->Plugged());
}

}  // namespace
}  // namespace pelvane::driver
