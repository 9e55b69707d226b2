// A long run of SendPelvane on the simulated host with faults injected at random (seeded): every
// result and every frame the module receives is checked against a model of the library, and
// what is open, and the resident memory, must not grow over the run.
#include <gtest/gtest.h>

#include <pelvane/winapi_testing.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::Exchange;
using pelvane::driver::SimulatedDevice;
using pelvane::driver::SimulatedHost;
using pelvane::driver::When;
using pelvane::winapi::testing::CountOpen;
using pelvane::winapi::testing::OpenCounts;
using Frame = std::vector<std::byte>;

constexpr unsigned Seed = 20261230;
constexpr int TotalCalls = 100000;
constexpr int BaselineCalls = 1000;
// Calls made on one simulated host before it is replaced, so that the log of what the device
// received stays small; the library is closed and opened again around each replacement.
constexpr int CallsPerHost = 1000;
// Each of these costs two 1000 ms read time-outs.
constexpr int LostReplies = 3;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool MemoryIsMeaningful = false;
#else
constexpr bool MemoryIsMeaningful = true;
#endif
#else
constexpr bool MemoryIsMeaningful = true;
#endif

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::byte OutputByte(OutputMask mask) {
    return static_cast<std::byte>(((~mask & 0x0F) << 4) | 0x0F);
}

// What the library's frame buffer holds, and what one exchange does to it and to the module.
class Model {
public:
    void WriteHeader(OutputMask mask) {
        buffer_[0] = std::byte{0x55};
        buffer_[1] = std::byte{0xAA};
        buffer_[2] = OutputByte(mask);
    }

    // One exchange answered by `step`; true when it succeeds. What the module should have
    // received is appended to `received`.
    bool Exchange(const Exchange& step, std::vector<Frame>& received) {
        using Kind = Exchange::Kind;
        switch (step.kind) {
            case Kind::Reply:
                received.emplace_back(buffer_.begin(), buffer_.end());
                std::copy(step.bytes.begin(), step.bytes.end(), buffer_.begin());
                return step.bytes.size() == buffer_.size();
            case Kind::NoReply:
                received.emplace_back(buffer_.begin(), buffer_.end());
                return false;
            case Kind::ShortWrite:
                received.emplace_back(buffer_.begin(), buffer_.begin() + step.count);
                return false;
            case Kind::WriteError:
                return false;
            default:
                ADD_FAILURE() << "the soak scripts no such exchange";
                return false;
        }
    }

    Frame Written() const { return {buffer_.begin(), buffer_.end()}; }

private:
    std::array<std::byte, 8> buffer_{};
};

class Soak : public ::testing::Test {
protected:
    void TearDown() override {
        ClosePelvane();
        EXPECT_EQ(CountOpen(), OpenCounts{});
        pelvane::driver::testing::ResetDriver();
    }

    // A new host with the module behind another device, and the library opened on it.
    void NewHost() {
        ClosePelvane();
        CheckReceived();
        host_ = std::make_shared<SimulatedHost>();
        host_->AddDevice("other", pelvane::driver::OtherDeviceDescriptors());
        module_ = host_->AddDevice("module", pelvane::driver::ModuleDescriptors());
        // A write that the soak did not script fails, so the result shows it too.
        module_->SetExchange(Exchange::WriteError(ERROR_INVALID_FUNCTION));
        pelvane::driver::testing::InstallHost(host_);
        received_.clear();
        submitted_ = 0;
        ASSERT_TRUE(OpenPelvane());
    }

    void CheckReceived() {
        if (!module_) {
            return;
        }
        std::vector<Frame> written = module_->Written();
        ASSERT_EQ(written.size(), received_.size()) << "frames received by the module";
        for (std::size_t i = 0; i < written.size(); ++i) {
            ASSERT_EQ(written[i], received_[i]) << "frame " << i << " of this host";
        }
    }

    Exchange RandomFault() {
        switch (std::uniform_int_distribution<int>(0, 2)(random_)) {
            case 0: {
                std::size_t length = std::uniform_int_distribution<std::size_t>(0, 7)(random_);
                return Exchange::Reply(RandomBytes(length));
            }
            case 1:
                return Exchange::WriteError(std::uniform_int_distribution<int>(0, 1)(random_)
                                                ? ERROR_GEN_FAILURE
                                                : ERROR_CRC);
            default:
                return Exchange::ShortWrite(std::uniform_int_distribution<int>(0, 7)(random_));
        }
    }

    Frame RandomBytes(std::size_t length) {
        Frame bytes(length);
        for (std::byte& byte : bytes) {
            byte = static_cast<std::byte>(std::uniform_int_distribution<int>(0, 255)(random_));
        }
        return bytes;
    }

    // One exchange's step: a full reply most of the time, otherwise a fault.
    Exchange RandomStep() {
        if (std::uniform_int_distribution<int>(0, 9)(random_) < 8) {
            return Exchange::Reply(RandomBytes(8));
        }
        return RandomFault();
    }

    // One SendPelvane with its two possible exchanges scripted, checked against the model.
    void Send(int call, std::vector<Exchange> steps) {
        OutputMask mask = static_cast<OutputMask>(random_() & 0xFF);
        model_.WriteHeader(mask);
        bool expected = model_.Exchange(steps[0], received_);
        if (expected) {
            steps.resize(1);
        } else {
            // The retry writes bytes 0 to 2 again over whatever the failed reply left.
            model_.WriteHeader(mask);
            expected = model_.Exchange(steps[1], received_);
        }
        module_->QueueExchanges(steps);
        submitted_ += steps.size();
        ASSERT_EQ(SendPelvane(mask), expected) << "call " << call << ", mask " << int(mask);
        ASSERT_EQ(module_->WritesSubmitted(), submitted_) << "call " << call;
    }

    // The module leaves during the exchange or between calls, comes back, and the library is
    // closed and opened again on it.
    void Unplug(int call) {
        OutputMask mask = static_cast<OutputMask>(random_() & 0x0F);
        model_.WriteHeader(mask);
        if (std::uniform_int_distribution<int>(0, 1)(random_)) {
            // Gone once the command was written: the read that waits for the reply fails, and
            // so does the retry.
            module_->UnplugAfterTransfers(1);
            module_->QueueExchanges({Exchange::NoReply()});
            received_.push_back(model_.Written());
        } else {
            module_->Unplug();
        }
        ASSERT_FALSE(SendPelvane(mask)) << "call " << call;
        ASSERT_FALSE(module_->Plugged());
        module_->Replug();
        ClosePelvane();
        ASSERT_TRUE(OpenPelvane()) << "call " << call;
        // Writes the library tried while the module was away are not counted against it.
        submitted_ = module_->WritesSubmitted();
    }

    std::mt19937 random_{Seed};
    Model model_;
    std::shared_ptr<SimulatedHost> host_;
    std::shared_ptr<SimulatedDevice> module_;
    std::vector<Frame> received_;
    std::size_t submitted_ = 0;
};

TEST_F(Soak, HundredThousandCommandsWithFaults) {
    std::vector<int> lost;
    for (int i = 0; i < LostReplies; ++i) {
        lost.push_back(std::uniform_int_distribution<int>(BaselineCalls, TotalCalls - 1)(random_));
    }
    OpenCounts baselineCounts;
    long baselineKb = 0;
    for (int call = 0; call < TotalCalls; ++call) {
        if (call % CallsPerHost == 0) {
            ASSERT_NO_FATAL_FAILURE(NewHost());
            // Half the hosts complete transfers on their own thread.
            if (std::uniform_int_distribution<int>(0, 1)(random_)) {
                module_->SetTransferTiming(When::Later);
            }
        }
        if (call == BaselineCalls) {
            baselineCounts = CountOpen();
            baselineKb = ResidentKb();
        }
        if (std::find(lost.begin(), lost.end(), call) != lost.end()) {
            ASSERT_NO_FATAL_FAILURE(Send(call, {Exchange::NoReply(), Exchange::NoReply()}));
        } else if (std::uniform_int_distribution<int>(0, 499)(random_) == 0) {
            ASSERT_NO_FATAL_FAILURE(Unplug(call));
        } else {
            ASSERT_NO_FATAL_FAILURE(Send(call, {RandomStep(), RandomStep()}));
        }
    }
    ASSERT_NO_FATAL_FAILURE(CheckReceived());

    EXPECT_EQ(CountOpen(), baselineCounts) << "handles, events or device lists piled up";
    if (MemoryIsMeaningful) {
        long grownKb = ResidentKb() - baselineKb;
        RecordProperty("resident_growth_kB", std::to_string(grownKb));
        EXPECT_LT(grownKb, 1024) << "resident memory grew over the run";
    }
}

}  // namespace
