// The driver with a module that completes on the host's thread: requests left under way and
// completed later, cancellation racing completion, a device leaving from another thread.
#include "driver_fixture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace pelvane::driver {
namespace {

using namespace std::chrono_literals;

const std::array<std::byte, 8> kCommand = {std::byte{0x55}, std::byte{0xAA}, std::byte{0xEF}};

// Every operation ends on the host's thread. That thread may finish before the call that
// started it returns, so whether the caller saw a request under way is left open here.
class LaterTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        module_->SetControlTiming(When::Later);
        module_->SetTransferTiming(When::Later);
    }
};

TEST_F(LaterTest, ControlRequestsLeftUnderWayComplete) {
    HANDLE device = Open();
    std::array<std::byte, 18> descriptor{};
    const Outcome query =
        Control(device, kQueryDescriptor, DescriptorQuery(0, 1), descriptor.data(), 18);
    EXPECT_EQ(query.error, ERROR_SUCCESS);
    EXPECT_EQ(query.bytes, 18u);
    EXPECT_EQ(descriptor[8], std::byte{0x70});

    // Both steps of the configuration end on the host's thread.
    const Outcome configured = Configure(device);
    EXPECT_EQ(configured.error, ERROR_SUCCESS);
    EXPECT_EQ(module_->InterfacesSelected(), (std::vector<InterfaceSelection>{{0, 0}}));
    EXPECT_EQ(Bind(device, 0x81).error, ERROR_SUCCESS);
}

// The device goes with the last handle, inside CloseHandle, even while the host's thread is
// still finishing the completion of the handle's last request: a caller that closes and opens
// again must find the device released (a kernel driver given back, say) in between.
TEST_F(LaterTest, ClosingTheLastHandleAfterItsRequestEndedReleasesTheDeviceAtOnce) {
    std::vector<std::byte> query = DescriptorQuery(0, 1);
    for (int round = 0; round < 1000; ++round) {
        HANDLE device = Open();
        std::array<std::byte, 18> descriptor{};
        OVERLAPPED overlapped{};
        DeviceIoControl(device, kQueryDescriptor, query.data(), 8, descriptor.data(), 18, nullptr,
                        &overlapped);
        // Polling the record, not waiting on an event, sees the result the moment it is stored.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        DWORD bytes = 0;
        BOOL ended = FALSE;
        while (!(ended = GetOverlappedResult(device, &overlapped, &bytes, FALSE)) &&
               GetLastError() == ERROR_IO_INCOMPLETE &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(ended);
        Close(device);
        ASSERT_EQ(testing::CountOpenInstances(), 0u) << "round " << round;
    }
}

TEST_F(LaterTest, AConfigurationStepThatFailsLaterFailsTheRequest) {
    HANDLE device = Open();
    module_->FailControl(ControlOperation::Interface, ERROR_GEN_FAILURE);
    const Outcome configured = Configure(device);
    EXPECT_EQ(configured.error, ERROR_GEN_FAILURE);
    EXPECT_EQ(module_->ConfigurationsSet(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(Bind(device, 0x81).error, ERROR_NOT_READY);
}

TEST_F(LaterTest, ExchangesCompleteLater) {
    Pipes pipes = OpenPipes();
    for (int round = 0; round < 20; ++round) {
        const Outcome written = Write(pipes.command, kCommand.data(), 8);
        EXPECT_EQ(written.bytes, 8u);
        std::array<std::byte, 8> reply{};
        const Outcome read = Read(pipes.reply, reply.data(), 8);
        EXPECT_EQ(read.bytes, 8u);
        EXPECT_EQ(reply, kCommand);
    }
}

TEST_F(LaterTest, ATransferCancelledBeforeItsTimeEndsAborted) {
    Pipes pipes = OpenPipes();
    module_->SetTransferTiming(When::Later, 60s);
    {
        Request request(FALSE);
        ASSERT_TRUE(request.StartWrite(pipes.command, kCommand.data(), 8));
        EXPECT_EQ(WaitForSingleObject(request.overlapped.hEvent, 10), WAIT_TIMEOUT);
        EXPECT_TRUE(CancelIo(pipes.command));
        request.ExpectEnd(pipes.command, ERROR_OPERATION_ABORTED);
    }
    // A cancelled write never reaches the device.
    EXPECT_TRUE(module_->Written().empty());
}

// CancelIo right after submission races the host's completion: either end is fine, but exactly
// one, with the event set and nothing left behind.
TEST_F(LaterTest, CancelRacingCompletionEndsEachTransferOnce) {
    Pipes pipes = OpenPipes();
    int aborted = 0;
    for (int round = 0; round < 200; ++round) {
        Request request(FALSE);
        if (!WriteFile(pipes.command, kCommand.data(), 8, &request.bytes, &request.overlapped)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            CancelIo(pipes.command);
        }
        const BOOL ok =
            GetOverlappedResult(pipes.command, &request.overlapped, &request.bytes, TRUE);
        if (ok) {
            EXPECT_EQ(request.bytes, 8u);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
            ++aborted;
        }
    }
    // Every write that was not cancelled reached the device, and no other.
    EXPECT_EQ(module_->Written().size(), 200u - static_cast<std::size_t>(aborted));
}

TEST_F(LaterTest, ADeviceLeavingFromAnotherThreadEndsWhatIsUnderWay) {
    Pipes pipes = OpenPipes();
    module_->SetExchange(Exchange::NoReply());
    std::array<std::byte, 8> reply{};
    Request request;
    ASSERT_TRUE(request.StartRead(pipes.reply, reply.data(), 8));
    std::thread unplug([&] {
        std::this_thread::sleep_for(5ms);
        module_->Unplug();
    });
    request.ExpectEnd(pipes.reply, ERROR_DEVICE_NOT_CONNECTED);
    unplug.join();
    EXPECT_EQ(Write(pipes.command, kCommand.data(), 8).error, ERROR_DEVICE_NOT_CONNECTED);
}

// Two modules driven at once from two threads, each through its own handles.
TEST_F(LaterTest, TwoDevicesServeTwoThreadsAtOnce) {
    std::shared_ptr<SimulatedDevice> second = host_->AddDevice("second", ModuleDescriptors());
    second->SetTransferTiming(When::Later);
    Pipes pipes[2];
    for (std::size_t i = 0; i < 2; ++i) {
        pipes[i].device = Open(i);
        ASSERT_EQ(Configure(pipes[i].device).error, ERROR_SUCCESS);
        pipes[i].reply = Open(i);
        ASSERT_EQ(Bind(pipes[i].reply, 0x81).error, ERROR_SUCCESS);
        pipes[i].command = Open(i);
        ASSERT_EQ(Bind(pipes[i].command, 0x02).error, ERROR_SUCCESS);
    }
    std::atomic<int> failures{0};
    auto drive = [&](const Pipes& own, std::byte mark) {
        for (int round = 0; round < 100; ++round) {
            std::array<std::byte, 8> frame = kCommand;
            frame[7] = mark;
            if (Write(own.command, frame.data(), 8).bytes != 8 ||
                Read(own.reply, frame.data(), 8).bytes != 8 || frame[7] != mark) {
                ++failures;
            }
        }
    };
    std::thread other([&] { drive(pipes[1], std::byte{2}); });
    drive(pipes[0], std::byte{1});
    other.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(module_->Written().size(), 100u);
    EXPECT_EQ(second->Written().size(), 100u);
}

}  // namespace
}  // namespace pelvane::driver
