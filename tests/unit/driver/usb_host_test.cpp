// What both USB hosts rest on: endpoint descriptors decoded one way, and the libusb host's one
// translation of libusb's results into Windows codes.
#include "libusb_host.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <libusb.h>
#include <time.h>

#include <atomic>
#include <chrono>

namespace pelvane::driver {
namespace {

TEST(DecodeEndpoint, TakesTheTransferTypeAndThePacketSizeOnly) {
    struct Case {
        std::uint8_t attributes;
        std::uint16_t maxPacketSize;
        EndpointType type;
        std::uint16_t packet;
    };
    const Case cases[] = {
        {0x00, 64, EndpointType::Control, 64},
        {0x02, 512, EndpointType::Bulk, 512},
        {0x03, 8, EndpointType::Interrupt, 8},
        // Synchronisation and usage bits of an isochronous endpoint are not its type.
        {0x0D, 1023, EndpointType::Isochronous, 1023},
        // High-bandwidth: two more transactions per microframe are not more bytes per packet.
        {0x03, 0x1000 | 1024, EndpointType::Interrupt, 1024},
        {0x01, 0x0800 | 0x0400, EndpointType::Isochronous, 1024},
        {0x02, 0xE000 | 64, EndpointType::Bulk, 64},
    };
    for (const Case& c : cases) {
        const EndpointInfo endpoint = DecodeEndpoint(0x81, c.attributes, c.maxPacketSize, 2);
        EXPECT_EQ(endpoint.type, c.type) << "attributes " << int{c.attributes};
        EXPECT_EQ(endpoint.maxPacketSize, c.packet) << "wMaxPacketSize " << c.maxPacketSize;
        EXPECT_EQ(endpoint.address, 0x81);
        EXPECT_EQ(endpoint.interfaceNumber, 2);
    }
}

TEST(ToWindowsError, EveryLibusbResult) {
    struct Case {
        LibusbResult kind;
        int status;
        DWORD error;
    };
    const Case cases[] = {
        {LibusbResult::Call, LIBUSB_SUCCESS, ERROR_SUCCESS},
        {LibusbResult::Call, LIBUSB_ERROR_IO, ERROR_GEN_FAILURE},
        {LibusbResult::Call, LIBUSB_ERROR_INVALID_PARAM, ERROR_INVALID_PARAMETER},
        {LibusbResult::Call, LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED},
        {LibusbResult::Call, LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
        {LibusbResult::Call, LIBUSB_ERROR_NOT_FOUND, ERROR_NOT_FOUND},
        {LibusbResult::Call, LIBUSB_ERROR_BUSY, ERROR_BUSY},
        {LibusbResult::Call, LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
        {LibusbResult::Call, LIBUSB_ERROR_OVERFLOW, ERROR_MORE_DATA},
        {LibusbResult::Call, LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE},
        {LibusbResult::Call, LIBUSB_ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED},
        {LibusbResult::Call, LIBUSB_ERROR_NO_MEM, ERROR_NOT_ENOUGH_MEMORY},
        {LibusbResult::Call, LIBUSB_ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {LibusbResult::Call, LIBUSB_ERROR_OTHER, ERROR_GEN_FAILURE},
        {LibusbResult::Call, -1000, ERROR_GEN_FAILURE},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_COMPLETED, ERROR_SUCCESS},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_ERROR, ERROR_GEN_FAILURE},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_TIMED_OUT, ERROR_SEM_TIMEOUT},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_CANCELLED, ERROR_OPERATION_ABORTED},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_STALL, ERROR_GEN_FAILURE},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
        {LibusbResult::Transfer, LIBUSB_TRANSFER_OVERFLOW, ERROR_MORE_DATA},
        {LibusbResult::Transfer, 1000, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToWindowsError(c.kind, c.status), c.error)
            << (c.kind == LibusbResult::Call ? "call " : "transfer ") << c.status;
    }
}

// libusb_handle_events fails at once, again and again, when its event sources are broken: the
// loop must rest after each failure instead of spinning, and only after a failure.
TEST(RunEventLoop, RestsAfterEachFailureButAnInterruption) {
    const int results[] = {LIBUSB_ERROR_IO,     LIBUSB_SUCCESS,  LIBUSB_ERROR_INTERRUPTED,
                           LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_IO, LIBUSB_SUCCESS};
    std::atomic<bool> stopping{false};
    std::size_t calls = 0;
    std::vector<std::size_t> restedAfter;
    RunEventLoop(
        stopping,
        [&] {
            const int result = results[calls++];
            stopping = calls == std::size(results);
            return result;
        },
        [&] { restedAfter.push_back(calls); });
    EXPECT_EQ(calls, std::size(results));
    EXPECT_EQ(restedAfter, (std::vector<std::size_t>{1, 4, 5}));
}

// With the host's own rest, an event loop whose every call fails at once must leave the core to
// others: bounded generously, less than half a core over a second.
TEST(RunEventLoop, AFailingLoopUsesLessThanHalfACore) {
    using Clock = std::chrono::steady_clock;
    const auto cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    std::atomic<bool> stopping{false};
    const auto start = Clock::now();
    const auto cpuAtStart = cpu();
    std::size_t calls = 0;
    RunEventLoop(
        stopping,
        [&] {
            ++calls;
            stopping = Clock::now() - start >= std::chrono::seconds(1);
            return LIBUSB_ERROR_IO;
        },
        RestAfterEventFailure);
    const auto used = cpu() - cpuAtStart;
    EXPECT_LT(used, std::chrono::milliseconds(500)) << calls << " calls";
    EXPECT_GT(calls, 1u);
}

}  // namespace
}  // namespace pelvane::driver
