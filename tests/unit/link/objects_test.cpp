// CUsbIo, CUsbIoPipe and CUsbIoBuf on their own: opening an instance and each way it can fail,
// control requests, and transfer records that end at submission or never start.
#include "device_list.h"
#include "link_fixture.h"

#include <functional>
#include <ostream>

namespace pelvane::link::testing {
namespace {

using winapi::testing::CountOpen;
using winapi::testing::EnumerationLog;

using DeviceObject = LinkTest;

TEST_F(DeviceObject, OpenHoldsHandleAndEventUntilClosed) {
    AddModule();
    CUsbIo device;
    {
        DeviceList list;
        ASSERT_EQ(device.OpenInstance(0, list.get(), &ModuleInterfaceClass), StatusSuccess);
    }
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(CountOpen().files, 1u);
    EXPECT_EQ(CountOpen().events, 1u);

    device.CloseDevice();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(CountOpen().total(), 0u);
    device.CloseDevice();
    EXPECT_EQ(CountOpen().total(), 0u);
}

TEST_F(DeviceObject, OpenOnAnOpenObjectReturnsAtOnce) {
    AddModule();
    CUsbIo device;
    DeviceList list;
    ASSERT_EQ(device.OpenInstance(0, list.get(), &ModuleInterfaceClass), StatusSuccess);
    winapi::testing::ClearEnumerationLog();

    EXPECT_EQ(device.OpenInstance(7, list.get(), &ModuleInterfaceClass), StatusSuccess);
    EXPECT_EQ(device.OpenInstance(3, nullptr, nullptr), StatusSuccess);

    EXPECT_TRUE(EnumerationLog().empty());
    EXPECT_STREQ(device.OpenedPath(), PathOf("module").c_str());
    EXPECT_EQ(CountOpen().files, 1u);
}

TEST_F(DeviceObject, DestructionClosesWhatIsOpen) {
    AddModule();
    {
        CUsbIo device;
        ASSERT_TRUE(OpenConfigured(device));
        CUsbIoPipe pipe;
        ASSERT_TRUE(Bind(pipe, ReplyEndpoint));
        EXPECT_EQ(CountOpen().files, 2u);
    }
    EXPECT_EQ(CountOpen().total(), 0u);
}

// Each case makes one OpenInstance on index 0 fail and names the status expected; the object
// must be closed afterwards and, once the list is gone, nothing may be left open.
struct OpenFailure {
    const char* name;
    std::function<void(SimulatedHost&)> arrange;
    LinkStatus status;
    const GUID* interfaceClass = &ModuleInterfaceClass;
};

void PrintTo(const OpenFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class OpenFailures : public LinkTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, LeaveTheObjectClosed) {
    GetParam().arrange(*host_);
    CUsbIo device;
    {
        DeviceList list;
        winapi::testing::ClearEnumerationLog();
        EXPECT_EQ(device.OpenInstance(0, list.get(), GetParam().interfaceClass), GetParam().status);
        EXPECT_FALSE(device.IsOpen());
    }
    EXPECT_EQ(CountOpen().total(), 0u);
    EXPECT_EQ(driver::testing::CountOpenInstances(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailures,
    ::testing::Values(
        OpenFailure{"NoInstances", [](SimulatedHost&) {}, StatusNoMoreInstances},
        OpenFailure{"NoClass",
                    [](SimulatedHost& host) { host.AddDevice("m", driver::ModuleDescriptors()); },
                    StatusBadArgument, nullptr},
        OpenFailure{"PathCannotBeOpened",
                    [](SimulatedHost& host) {
                        host.AddDevice("m", driver::ModuleDescriptors());
                        winapi::testing::FailNextCreateFile(1);
                    },
                    StatusCannotOpen},
        OpenFailure{
            "DeviceRefusesToOpen",
            [](SimulatedHost& host) {
                host.AddDevice("m", driver::ModuleDescriptors())->FailOpen(ERROR_ACCESS_DENIED);
            },
            StatusCannotOpen},
        OpenFailure{"NoRequestEvent",
                    [](SimulatedHost& host) {
                        host.AddDevice("m", driver::ModuleDescriptors());
                        winapi::testing::FailNextCreateEvent(1);
                    },
                    StatusOutOfMemory},
        // The handle is open when the driver's answer fails it: it must be closed again.
        OpenFailure{"DriverInformationRequestFails",
                    [](SimulatedHost& host) {
                        host.AddDevice("m", driver::ModuleDescriptors())->UnplugOnNextOpen();
                    },
                    ERROR_DEVICE_NOT_CONNECTED},
        OpenFailure{"DriverVersion0140",
                    [](SimulatedHost& host) {
                        host.AddDevice("m", driver::ModuleDescriptors());
                        driver::testing::SetInterfaceVersion(0x0140);
                    },
                    StatusDriverVersion},
        OpenFailure{"DriverVersion0142",
                    [](SimulatedHost& host) {
                        host.AddDevice("m", driver::ModuleDescriptors());
                        driver::testing::SetInterfaceVersion(0x0142);
                    },
                    StatusDriverVersion}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DeviceObject, ListThatCannotBeBuiltIsNoneAndOpensNothing) {
    AddModule();
    EXPECT_EQ(CUsbIo::BuildDeviceList(nullptr), nullptr);

    CUsbIo device;
    EXPECT_NE(device.OpenInstance(0, nullptr, &ModuleInterfaceClass), StatusSuccess);
    EXPECT_FALSE(device.IsOpen());
}

TEST_F(DeviceObject, IndexPastTheLastInterfaceIsNoMoreInstances) {
    AddModule();
    CUsbIo device;
    DeviceList list;
    EXPECT_EQ(device.OpenInstance(1, list.get(), &ModuleInterfaceClass), StatusNoMoreInstances);
    EXPECT_EQ(EnumerationLog(), std::vector<DWORD>{1});
}

TEST_F(DeviceObject, ControlRequestOnAClosedObjectLeavesTheLengthAlone) {
    CUsbIo device;
    BYTE out[18];
    DWORD length = 0xDEADBEEF;
    EXPECT_EQ(device.ControlRequest(RequestQueryDescriptor, nullptr, 0, out, sizeof(out), &length),
              StatusNotOpen);
    EXPECT_EQ(length, 0xDEADBEEFu);
    DriverInfoReply reply;
    EXPECT_EQ(device.QueryDriverInfo(reply), StatusNotOpen);
}

class OpenDevice : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        module_ = AddModule();
        DeviceList list;
        ASSERT_EQ(device_->OpenInstance(0, list.get(), &ModuleInterfaceClass), StatusSuccess);
    }
    void TearDown() override {
        device_.reset();
        LinkTest::TearDown();
    }

    std::shared_ptr<SimulatedDevice> module_;
    std::unique_ptr<CUsbIo> device_ = std::make_unique<CUsbIo>();
};

TEST_F(OpenDevice, DescriptorQueryReportsTheBytesPlaced) {
    BYTE descriptor[32];
    DWORD size = sizeof(descriptor);
    ASSERT_EQ(
        device_->QueryDescriptor(descriptor, size, RecipientDevice, DescriptorTypeDevice, 0, 0),
        StatusSuccess);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(descriptor[1], DescriptorTypeDevice);
    EXPECT_EQ(descriptor[8], 0x70);
    EXPECT_EQ(descriptor[9], 0x0C);
}

TEST_F(OpenDevice, FailedRequestStillReportsItsLength) {
    module_->FailControl(driver::ControlOperation::Descriptor, ERROR_GEN_FAILURE);
    BYTE descriptor[18];
    DWORD size = sizeof(descriptor);
    EXPECT_EQ(
        device_->QueryDescriptor(descriptor, size, RecipientDevice, DescriptorTypeDevice, 0, 0),
        ERROR_GEN_FAILURE);
    EXPECT_EQ(size, 0u);
}

TEST_F(OpenDevice, DeviceDescriptorQueryLeavesNoStaleBytes) {
    // The buffer holds the module's ids before a query that places nothing.
    BYTE descriptor[18] = {};
    descriptor[8] = 0x70;
    descriptor[9] = 0x0C;
    module_->FailControl(driver::ControlOperation::Descriptor, ERROR_GEN_FAILURE);

    EXPECT_EQ(device_->QueryDeviceDescriptor(descriptor), ERROR_GEN_FAILURE);

    // 0xFF, not 0: zeros at bytes 10 and 11 would read as the module's idProduct.
    for (BYTE byte : descriptor) {
        EXPECT_EQ(byte, 0xFF);
    }
}

TEST_F(OpenDevice, ConfigurationRequestReachesTheDevice) {
    ConfigurationRequest request = {};
    request.ConfigurationIndex = 0;
    request.InterfaceCount = 1;
    request.Interfaces[0].MaxTransferSize = 8;
    EXPECT_EQ(device_->ApplyConfiguration(request), StatusSuccess);
    EXPECT_EQ(module_->ConfigurationsSet(), std::vector<std::uint8_t>{0});
}

class BoundPipe : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        module_ = AddModule();
        ASSERT_TRUE(OpenConfigured(*device_));
        ASSERT_TRUE(Bind(*pipe_, CommandEndpoint));
    }
    void TearDown() override {
        pipe_.reset();
        device_.reset();
        LinkTest::TearDown();
    }

    std::shared_ptr<SimulatedDevice> module_;
    std::unique_ptr<CUsbIo> device_ = std::make_unique<CUsbIo>();
    std::unique_ptr<CUsbIoPipe> pipe_ = std::make_unique<CUsbIoPipe>();
};

TEST_F(BoundPipe, RecordCompletedAtSubmissionIsNotAwaited) {
    BYTE frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CUsbIoBuf buffer(frame, sizeof(frame));
    buffer.LengthWanted = sizeof(frame);

    ASSERT_TRUE(pipe_->SubmitWrite(buffer));
    EXPECT_EQ(buffer.TransferStatus, StatusSuccess);
    EXPECT_EQ(buffer.LengthDone, 8u);
    EXPECT_EQ(pipe_->AwaitTransfer(buffer, 0), StatusSuccess);
    EXPECT_EQ(module_->Written(),
              std::vector<std::vector<std::byte>>{Bytes({1, 2, 3, 4, 5, 6, 7, 8})});
}

TEST_F(BoundPipe, TransferWithoutAnEventIsNeverSubmitted) {
    struct Case {
        const char* what;
        LinkStatus (CUsbIoPipe::*transfer)(void*, DWORD&, DWORD);
        std::size_t (SimulatedDevice::*submitted)() const;
    };
    const Case cases[] = {
        {"write", &CUsbIoPipe::WriteWithTimeout, &SimulatedDevice::WritesSubmitted},
        {"read", &CUsbIoPipe::ReadWithTimeout, &SimulatedDevice::ReadsSubmitted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE frame[8] = {};
        DWORD length = sizeof(frame);
        winapi::testing::FailNextCreateEvent(1);

        EXPECT_EQ(((*pipe_).*c.transfer)(frame, length, 1000), StatusOutOfMemory);

        EXPECT_EQ(length, 0u);
        EXPECT_EQ(((*module_).*c.submitted)(), 0u);
    }
}

TEST_F(DeviceObject, SubmissionOnAClosedPipeFailsAndIsNotAwaited) {
    CUsbIoPipe pipe;
    BYTE frame[8] = {};
    CUsbIoBuf buffer(frame, sizeof(frame));
    buffer.LengthWanted = sizeof(frame);

    EXPECT_FALSE(pipe.SubmitRead(buffer));
    LinkStatus status = buffer.TransferStatus;
    EXPECT_NE(status, StatusSuccess);
    EXPECT_NE(status, ERROR_IO_PENDING);
    // Not waited for: an INFINITE wait here would hang the test.
    EXPECT_EQ(pipe.AwaitTransfer(buffer, INFINITE), status);

    DWORD length = sizeof(frame);
    EXPECT_EQ(pipe.WriteWithTimeout(frame, length, INFINITE), status);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace pelvane::link::testing
