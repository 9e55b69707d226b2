// The exported functions called from two threads at once: the library serves them one after the
// other, so every call completes, every command reaches the module whole, and nothing is left
// open once both threads have closed.
#include <gtest/gtest.h>

#include <pelvane/winapi_testing.h>

#include <array>
#include <cstddef>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace {

using pelvane::winapi::testing::CountOpen;
using pelvane::winapi::testing::OpenCounts;

constexpr int Rounds = 200;

// The command a send of `mask` writes while every reply is the echo of its command, so that
// bytes 3 to 7 stay as they were at load: zero.
std::vector<std::byte> CommandFor(OutputMask mask) {
    const auto outputs = static_cast<unsigned>(~mask << 4 | 0x0F) & 0xFF;
    std::vector<std::byte> command(8, std::byte{0});
    command[0] = std::byte{0x55};
    command[1] = std::byte{0xAA};
    command[2] = static_cast<std::byte>(outputs);
    return command;
}

struct Calls {
    int opened = 0;
    int sent = 0;
};

TEST(TwoThreads, OpeningSendingAndClosingAtOnceAreServedInTurn) {
    auto host = std::make_shared<pelvane::driver::SimulatedHost>();
    auto module = host->AddDevice("module", pelvane::driver::ModuleDescriptors());
    pelvane::driver::testing::InstallHost(host);
    const std::array<OutputMask, 2> masks = {0x5, 0xA};
    std::array<Calls, 2> calls{};

    for (int round = 0; round < Rounds; ++round) {
        std::latch start(2);
        auto caller = [&](std::size_t which) {
            start.arrive_and_wait();
            calls[which].opened += OpenPelvane() ? 1 : 0;
            calls[which].sent += SendPelvane(masks[which]) ? 1 : 0;
            ClosePelvane();
        };
        std::thread first(caller, 0);
        std::thread second(caller, 1);
        first.join();
        second.join();
    }

    // Both opens always succeed: the later one finds the module anew or repeats the requests on
    // the handles the earlier one left open.
    EXPECT_EQ(calls[0].opened, Rounds);
    EXPECT_EQ(calls[1].opened, Rounds);
    // A send either goes through whole or finds the pipes closed and writes nothing.
    const auto written = module->Written();
    EXPECT_EQ(written.size(), static_cast<std::size_t>(calls[0].sent + calls[1].sent));
    EXPECT_GE(calls[0].sent + calls[1].sent, Rounds);
    for (const auto& command : written) {
        EXPECT_TRUE(command == CommandFor(masks[0]) || command == CommandFor(masks[1]))
            << "a command mixed from both threads";
    }
    EXPECT_EQ(CountOpen(), OpenCounts{});
    EXPECT_EQ(pelvane::driver::testing::CountOpenInstances(), 0u);
    EXPECT_FALSE(module->IsOpen());
    pelvane::driver::testing::ResetDriver();
}

}  // namespace
