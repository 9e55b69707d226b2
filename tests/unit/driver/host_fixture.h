// Direct use of the simulated host through the UsbHost interface, with completions recorded.
#pragma once

#include <gtest/gtest.h>

#include "simulated_host.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelvane::driver {

// The end of one operation, waited for from any thread.
class Ended {
public:
    Completion Callback() {
        return [this](DWORD error, std::size_t bytes) {
            std::lock_guard lock(mutex_);
            EXPECT_FALSE(result_.has_value()) << "completed twice";
            result_ = std::pair(error, bytes);
            changed_.notify_all();
        };
    }

    bool Done() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

    // The error and byte count, waiting a generous while for them.
    std::pair<DWORD, std::size_t> Wait() const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return result_.has_value(); })) {
            ADD_FAILURE() << "the operation did not end";
            return {ERROR_IO_PENDING, 0};
        }
        return *result_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::pair<DWORD, std::size_t>> result_;
};

inline constexpr EndpointInfo kOut = {0x02, EndpointType::Interrupt, 8, 0};
inline constexpr EndpointInfo kIn = {0x81, EndpointType::Interrupt, 8, 0};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_unique<SimulatedHost>();
        module_ = host_->AddDevice("module", ModuleDescriptors());
        ASSERT_NE(module_, nullptr);
    }

    // Opens the module and claims its interface, as the driver would.
    std::shared_ptr<UsbDevice> OpenConfigured() {
        std::shared_ptr<UsbDevice> device;
        EXPECT_EQ(host_->Open("module", device), ERROR_SUCCESS);
        if (!device) {
            return nullptr;
        }
        Ended configured;
        Ended selected;
        device->SetConfiguration(0, configured.Callback());
        EXPECT_EQ(configured.Wait().first, ERROR_SUCCESS);
        device->SelectInterface(0, 0, selected.Callback());
        EXPECT_EQ(selected.Wait().first, ERROR_SUCCESS);
        return device;
    }

    // Cancels a transfer the module holds: under way until then, it ends aborted with nothing
    // moved.
    static void ExpectCancelEnds(UsbDevice& device, UsbTransfer& transfer, const Ended& ended) {
        EXPECT_FALSE(ended.Done());
        device.Cancel(transfer);
        EXPECT_EQ(ended.Wait(), std::pair(DWORD{ERROR_OPERATION_ABORTED}, std::size_t{0}));
    }

    std::unique_ptr<SimulatedHost> host_;
    std::shared_ptr<SimulatedDevice> module_;
};

}  // namespace pelvane::driver
