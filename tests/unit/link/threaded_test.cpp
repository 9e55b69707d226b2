// The link when the driver completes requests later, on the host's thread: control requests
// left under way, transfers that end after a delay, time-outs and cancellation; and the three
// exported functions called at random from several threads at once.
#include "device_list.h"
#include "link_fixture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <latch>
#include <random>
#include <thread>

namespace pelvane::link::testing {
namespace {

using driver::When;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous on purpose: a wait of 1000 ms may take longer on a loaded machine, never ten times.
constexpr auto WaitBound = std::chrono::seconds(10);

using LaterCompletion = LinkTest;

TEST_F(LaterCompletion, WholeLinkWorksWhenEveryRequestEndsLater) {
    auto module = AddModule();
    module->SetControlTiming(When::Later);
    module->SetTransferTiming(When::Later, milliseconds(5));

    ASSERT_TRUE(OpenPelvane());
    module->QueueExchanges({Exchange::Reply(Bytes({9, 8, 7, 6, 5, 4, 3, 2}))});
    EXPECT_TRUE(SendPelvane(0x4));
    EXPECT_EQ(FrameBufferBytes(), Bytes({9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_TRUE(SendPelvane(0x1));

    ASSERT_EQ(module->Written().size(), 2u);
    EXPECT_EQ(module->Written()[1], Bytes({0x55, 0xAA, 0xEF, 6, 5, 4, 3, 2}));
}

TEST_F(LaterCompletion, ControlRequestLeftUnderWayIsAwaited) {
    auto module = AddModule();
    module->SetControlTiming(When::Later);
    CUsbIo device;
    DeviceList list;
    ASSERT_EQ(device.OpenInstance(0, list.get(), &ModuleInterfaceClass), StatusSuccess);

    BYTE descriptor[18];
    DWORD size = sizeof(descriptor);
    EXPECT_EQ(device.QueryDescriptor(descriptor, size, RecipientDevice, DescriptorTypeDevice, 0, 0),
              StatusSuccess);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(descriptor[10], 0x00);
    EXPECT_EQ(descriptor[8], 0x70);
}

TEST_F(LaterCompletion, ControlRequestsFromTwoThreadsTakeTurns) {
    auto module = AddModule();
    module->SetControlTiming(When::Later);
    CUsbIo device;
    DeviceList list;
    ASSERT_EQ(device.OpenInstance(0, list.get(), &ModuleInterfaceClass), StatusSuccess);

    auto query = [&device](int& failures) {
        for (int i = 0; i < 25; ++i) {
            BYTE descriptor[18];
            if (device.QueryDeviceDescriptor(descriptor) != StatusSuccess ||
                descriptor[8] != 0x70) {
                ++failures;
            }
        }
    };
    int failuresA = 0;
    int failuresB = 0;
    std::thread other(query, std::ref(failuresB));
    query(failuresA);
    other.join();

    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

using TimeOut = LinkTest;

TEST_F(TimeOut, ReadWithNoReplyIsCancelledAndReportedExpired) {
    auto module = AddModule();
    CUsbIo device;
    ASSERT_TRUE(OpenConfigured(device));
    CUsbIoPipe replies;
    ASSERT_TRUE(Bind(replies, ReplyEndpoint));
    CUsbIoPipe commands;
    ASSERT_TRUE(Bind(commands, CommandEndpoint));

    BYTE expired[8] = {};
    DWORD length = sizeof(expired);
    EXPECT_EQ(replies.ReadWithTimeout(expired, length, 50), StatusWaitExpired);
    EXPECT_EQ(length, 0u);

    // Had the read been left under way, it would take the echo of this command into `expired`.
    BYTE command[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    length = sizeof(command);
    ASSERT_EQ(commands.WriteWithTimeout(command, length, 1000), StatusSuccess);
    BYTE reply[8] = {};
    length = sizeof(reply);
    EXPECT_EQ(replies.ReadWithTimeout(reply, length, 1000), StatusSuccess);
    EXPECT_EQ(std::memcmp(reply, command, sizeof(reply)), 0);
    EXPECT_EQ(std::count(std::begin(expired), std::end(expired), 0), 8);
    EXPECT_EQ(module->ReadsSubmitted(), 2u);
}

TEST_F(TimeOut, ExpiredRecordStaysUnderWayUntilCancelled) {
    AddModule();
    CUsbIo device;
    ASSERT_TRUE(OpenConfigured(device));
    CUsbIoPipe pipe;
    ASSERT_TRUE(Bind(pipe, ReplyEndpoint));
    BYTE frame[8] = {};
    CUsbIoBuf buffer(frame, sizeof(frame));
    buffer.LengthWanted = sizeof(frame);

    ASSERT_TRUE(pipe.SubmitRead(buffer));
    EXPECT_EQ(pipe.AwaitTransfer(buffer, 20), StatusWaitExpired);
    EXPECT_EQ(buffer.TransferStatus, ERROR_IO_PENDING);
    EXPECT_EQ(pipe.AwaitTransfer(buffer, 20), StatusWaitExpired);

    pipe.CancelTransfers();
    EXPECT_EQ(pipe.AwaitTransfer(buffer, INFINITE), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(buffer.TransferStatus, ERROR_OPERATION_ABORTED);
}

TEST_F(TimeOut, ReplyThatNeverComesCostsTwoReadTimeouts) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    module->SetExchange(Exchange::NoReply());

    auto start = steady_clock::now();
    EXPECT_FALSE(SendPelvane(0x5));
    auto elapsed = steady_clock::now() - start;

    EXPECT_EQ(module->WritesSubmitted(), 2u);
    EXPECT_EQ(module->ReadsSubmitted(), 2u);
    EXPECT_LT(elapsed, 2 * WaitBound);
}

TEST_F(TimeOut, ExchangeAfterATimeOutStartsClean) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    module->QueueExchanges({Exchange::NoReply(), Exchange::Echo()});

    // The first exchange times out and is cancelled; the retry gets its echo.
    EXPECT_TRUE(SendPelvane(0x8));

    ASSERT_EQ(module->Written().size(), 2u);
    EXPECT_EQ(module->Written()[1], Bytes({0x55, 0xAA, 0x7F, 0, 0, 0, 0, 0}));
    EXPECT_EQ(FrameBufferBytes(), module->Written()[1]);
}

// The seed of a random run: PELVANE_TEST_SEED repeats a run, else a new one is drawn.
unsigned RunSeed() {
    if (const char* given = std::getenv("PELVANE_TEST_SEED")) {
        return static_cast<unsigned>(std::strtoul(given, nullptr, 0));
    }
    return std::random_device{}();
}

// The command a send of `mask` writes while every reply is the echo of its command, so that
// bytes 3 to 7 stay as they were at load: zero.
std::vector<std::byte> CommandFor(OutputMask mask) {
    const auto outputs = static_cast<unsigned>(~mask << 4 | 0x0F) & 0xFF;
    return Bytes({0x55, 0xAA, static_cast<int>(outputs), 0, 0, 0, 0, 0});
}

// What one calling thread did, kept by that thread and checked once all have ended.
struct CallerRecord {
    int opens = 0;
    int opened = 0;
    std::vector<std::vector<std::byte>> sentCommands;  // of the sends that succeeded
};

// Several threads call OpenPelvane, SendPelvane and ClosePelvane in a random order of their
// own: the library serves the calls one at a time, so every opening succeeds (the module is
// always there), a send either reaches the module whole or writes nothing, and nothing is left
// open after a last ClosePelvane.
TEST_F(LaterCompletion, RandomCallsFromEightThreadsAreServedOneAtATime) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 150;
    const unsigned seed = RunSeed();
    // Shown by CTest when the run fails, even by a crash.
    std::cout << "random calls: seed " << seed << " (PELVANE_TEST_SEED=" << seed << " repeats it)"
              << std::endl;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);

    auto module = AddModule();
    module->SetControlTiming(When::Later);
    module->SetTransferTiming(When::Later);
    std::array<CallerRecord, kThreads> records;
    std::latch start(kThreads);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            std::seed_seq sequence{seed, static_cast<unsigned>(t)};
            std::mt19937 random(sequence);
            std::uniform_int_distribution<int> call(0, 9);
            std::uniform_int_distribution<int> mask(0, 15);
            CallerRecord& record = records[static_cast<std::size_t>(t)];
            start.arrive_and_wait();
            for (int i = 0; i < kCallsPerThread; ++i) {
                const int which = call(random);
                if (which < 3) {
                    ++record.opens;
                    record.opened += OpenPelvane() ? 1 : 0;
                } else if (which < 8) {
                    const auto outputs = static_cast<OutputMask>(mask(random));
                    if (SendPelvane(outputs)) {
                        record.sentCommands.push_back(CommandFor(outputs));
                    }
                } else {
                    ClosePelvane();
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    ClosePelvane();

    std::vector<std::vector<std::byte>> sent;
    for (const auto& record : records) {
        EXPECT_EQ(record.opened, record.opens) << "an opening failed with the module present";
        sent.insert(sent.end(), record.sentCommands.begin(), record.sentCommands.end());
    }
    auto written = module->Written();
    std::sort(sent.begin(), sent.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, sent) << "the module did not receive exactly the commands of the sends "
                                "that succeeded, each whole";
    EXPECT_FALSE(module->IsOpen());
}

}  // namespace
}  // namespace pelvane::link::testing
