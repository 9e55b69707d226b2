// The simulated host completing on its own thread: delays, cancellation before the time, and a
// host destroyed with work still scheduled.
#include "host_fixture.h"

#include <array>
#include <chrono>

namespace pelvane::driver {
namespace {

using namespace std::chrono_literals;

TEST_F(HostTest, LaterOperationsCompleteOnTheHostsThread) {
    module_->SetControlTiming(When::Later);
    module_->SetTransferTiming(When::Later, 2ms);
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    std::array<std::byte, 8> command = {std::byte{7}};
    Ended written;
    device->Submit(kOut, command, written.Callback());
    std::array<std::byte, 8> reply{};
    Ended read;
    device->Submit(kIn, reply, read.Callback());
    EXPECT_EQ(written.Wait(), std::pair(DWORD{ERROR_SUCCESS}, std::size_t{8}));
    EXPECT_EQ(read.Wait(), std::pair(DWORD{ERROR_SUCCESS}, std::size_t{8}));
    EXPECT_EQ(reply, command);
}

TEST_F(HostTest, ACancelledTransferEndsBeforeItsTime) {
    module_->SetTransferTiming(When::Later, 60s);
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    std::array<std::byte, 8> data{};
    Ended written;
    std::shared_ptr<UsbTransfer> transfer = device->Submit(kOut, data, written.Callback());
    ASSERT_NE(transfer, nullptr);
    ExpectCancelEnds(*device, *transfer, written);
    EXPECT_TRUE(module_->Written().empty());
}

// Destroying the host does not wait out a scheduled delay, yet completes what was scheduled.
TEST_F(HostTest, DestroyingTheHostCompletesWhatIsScheduled) {
    module_->SetTransferTiming(When::Later, 60s);
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    std::array<std::byte, 8> data{};
    Ended written;
    device->Submit(kOut, data, written.Callback());
    const auto start = std::chrono::steady_clock::now();
    host_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(written.Wait(), std::pair(DWORD{ERROR_SUCCESS}, std::size_t{8}));
    // The device outlives its host; what it does now completes during the call.
    std::array<std::byte, 8> reply{};
    Ended read;
    device->Submit(kIn, reply, read.Callback());
    EXPECT_EQ(read.Wait().first, ERROR_SUCCESS);
}

}  // namespace
}  // namespace pelvane::driver
