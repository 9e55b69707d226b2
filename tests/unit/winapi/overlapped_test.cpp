// Overlapped requests on one thread: ending at once or later, what the OVERLAPPED, the event,
// the returned count and GetOverlappedResult show at each point, and synchronous handles.
#include "winapi_test.h"

#include <functional>

namespace pelvane::winapi::test {
namespace {

constexpr DWORD kCode = 0x80942006;

// The three calls, so that each case runs through all of them.
struct Call {
    const char* name;
    BOOL (*start)(HANDLE, BYTE*, DWORD, DWORD*, OVERLAPPED*);
    IoRequest::Kind kind;
};

class OverlappedTest : public DeviceTest {
protected:
    void SetUp() override {
        file = Open();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        CloseHandle(file);
        DeviceTest::TearDown();
    }

    // Starts the call on an 8-byte buffer and checks what it shows as it returns: success, or a
    // failure with `error` (ERROR_IO_PENDING while under way); the count written over `bytes`
    // and into the record; and the event, set once the request has ended.
    void ExpectStart(const Call& call, BYTE (&buffer)[8], Overlapped& ov, DWORD& bytes, DWORD error,
                     DWORD count) {
        bytes = 99;
        const auto start = [&] {
            return call.start(file, buffer, sizeof buffer, &bytes, &ov.record);
        };
        if (error == ERROR_SUCCESS) {
            EXPECT_TRUE(start());
        } else {
            ExpectError(start, error);
        }
        EXPECT_EQ(bytes, count);
        ExpectRecorded(ov.record, error);
        EXPECT_EQ(ov.record.InternalHigh, count);
        EXPECT_EQ(ov.Signalled(), error != ERROR_IO_PENDING);
    }

    HANDLE file = INVALID_HANDLE_VALUE;
};

const Call kCalls[] = {
    {"DeviceIoControl",
     [](HANDLE h, BYTE* buffer, DWORD length, DWORD* bytes, OVERLAPPED* ov) {
         return DeviceIoControl(h, kCode, buffer, length, buffer, length, bytes, ov);
     },
     IoRequest::Kind::Control},
    {"ReadFile",
     [](HANDLE h, BYTE* buffer, DWORD length, DWORD* bytes, OVERLAPPED* ov) {
         return ReadFile(h, buffer, length, bytes, ov);
     },
     IoRequest::Kind::Read},
    {"WriteFile",
     [](HANDLE h, BYTE* buffer, DWORD length, DWORD* bytes, OVERLAPPED* ov) {
         return WriteFile(h, buffer, length, bytes, ov);
     },
     IoRequest::Kind::Write},
};

TEST_F(OverlappedTest, ARequestEndedAtOnceReportsItsResultAtOnce) {
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        driver.SetMode(fake::Mode::AtOnce, ERROR_SUCCESS, 6);
        BYTE buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        Overlapped ov;
        SetEvent(ov.record.hEvent);
        DWORD bytes = 0;
        ExpectStart(call, buffer, ov, bytes, ERROR_SUCCESS, 6);
        ExpectResult(file, ov.record, FALSE, ERROR_SUCCESS, 6);
    }
    const auto log = driver.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, IoRequest::Kind::Control);
    EXPECT_EQ(log[0].code, kCode);
    EXPECT_EQ(log[1].kind, IoRequest::Kind::Read);
    EXPECT_EQ(log[1].code, 0u);
    EXPECT_EQ(log[1].inputLength, 0u);
    EXPECT_EQ(log[2].kind, IoRequest::Kind::Write);
    EXPECT_EQ(log[2].input, (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(log[2].outputNull);
}

TEST_F(OverlappedTest, ARequestFailedAtOnceReportsItsErrorAndItsBytes) {
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        driver.SetMode(fake::Mode::AtOnce, ERROR_CRC, 3);
        BYTE buffer[8] = {};
        Overlapped ov;
        DWORD bytes = 0;
        ExpectStart(call, buffer, ov, bytes, ERROR_CRC, 3);
        ExpectResult(file, ov.record, TRUE, ERROR_CRC, 3);
    }
}

TEST_F(OverlappedTest, ARequestLeftUnderWayIsPendingUntilTheDriverCompletesIt) {
    driver.SetMode(fake::Mode::Keep);
    for (std::size_t i = 0; i < std::size(kCalls); ++i) {
        const Call& call = kCalls[i];
        SCOPED_TRACE(call.name);
        BYTE buffer[8] = {};
        Overlapped ov;
        ov.record.InternalHigh = 77;
        SetEvent(ov.record.hEvent);  // left over from an earlier request: reset at the start
        DWORD bytes = 0;
        ExpectStart(call, buffer, ov, bytes, ERROR_IO_PENDING, 0);

        DWORD transferred = 55;
        ExpectError([&] { return GetOverlappedResult(file, &ov.record, &transferred, FALSE); },
                    ERROR_IO_INCOMPLETE);

        driver.CompleteKept(i, ERROR_SUCCESS, 5);
        ExpectRecorded(ov.record, ERROR_SUCCESS);
        EXPECT_EQ(ov.record.InternalHigh, 5u);
        EXPECT_EQ(bytes, 0u);  // the caller's count is not written once the call has returned
        // The AwaitTransfer pattern: the wait consumes the auto-reset signal, then the result
        // is read without waiting.
        EXPECT_EQ(WaitForSingleObject(ov.record.hEvent, 1000), WAIT_OBJECT_0);
        ExpectResult(file, ov.record, FALSE, ERROR_SUCCESS, 5);
        // Waiting now must not wait for the consumed signal.
        ExpectResult(file, ov.record, TRUE, ERROR_SUCCESS, 5);
    }
}

// ERROR_NO_MORE_ITEMS has the value of STATUS_PENDING: a request that ends with it must not look
// under way to a program that reads the record as the SDK's HasOverlappedIoCompleted does.
TEST_F(OverlappedTest, ALaterFailureIsReportedByTheRecordAndGetOverlappedResult) {
    static_assert(ERROR_NO_MORE_ITEMS == STATUS_PENDING);
    driver.SetMode(fake::Mode::Keep);
    const DWORD errors[] = {ERROR_SEM_TIMEOUT, ERROR_NO_MORE_ITEMS};
    for (std::size_t i = 0; i < std::size(errors); ++i) {
        SCOPED_TRACE(errors[i]);
        BYTE buffer[8];
        Overlapped ov;
        EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &ov.record));
        ExpectRecorded(ov.record, ERROR_IO_PENDING);
        driver.CompleteKept(i, errors[i], 2);
        ExpectRecorded(ov.record, errors[i]);
        ExpectResult(file, ov.record, TRUE, errors[i], 2);
    }
}

TEST_F(OverlappedTest, OnlyTheFirstCompletionCounts) {
    driver.SetMode(fake::Mode::Keep);
    BYTE buffer[8];
    Overlapped ov;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &ov.record));
    driver.CompleteKept(0, ERROR_SUCCESS, 8);
    driver.CompleteKept(0, ERROR_CRC, 1);
    ExpectRecorded(ov.record, ERROR_SUCCESS);
    EXPECT_EQ(ov.record.InternalHigh, 8u);
}

TEST_F(OverlappedTest, ARecordWithoutAnEventWorksToo) {
    driver.SetMode(fake::Mode::Keep);
    BYTE buffer[8];
    OVERLAPPED ov{};
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    driver.CompleteKept(0, ERROR_SUCCESS, 4);
    ExpectResult(file, ov, TRUE, ERROR_SUCCESS, 4);
}

TEST_F(OverlappedTest, TheRequestSignalsTheEventObjectItStartedWith) {
    driver.SetMode(fake::Mode::Keep);
    BYTE buffer[8];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE first = ov.hEvent;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &ov));
    CloseHandle(first);
    // The table gives the closed value out again, to an event the request knows nothing of.
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(second, first);
    driver.CompleteKept(0, ERROR_SUCCESS, 8);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    ExpectRecorded(ov, ERROR_SUCCESS);
    CloseHandle(second);
}

TEST_F(OverlappedTest, ZeroLengthsReachTheDriverAsNoBuffer) {
    BYTE buffer[4] = {9, 9, 9, 9};
    OVERLAPPED ov{};
    EXPECT_TRUE(DeviceIoControl(file, kCode, buffer, 0, buffer, 0, nullptr, &ov));
    EXPECT_TRUE(DeviceIoControl(file, kCode, nullptr, 0, buffer, 4, nullptr, &ov));
    const auto log = driver.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].input.empty());
    EXPECT_TRUE(log[0].outputNull);
    EXPECT_EQ(log[1].inputLength, 0u);
    EXPECT_FALSE(log[1].outputNull);
    EXPECT_EQ(log[1].outputLength, 4u);
}

TEST_F(OverlappedTest, BadArgumentsFailBeforeTheDriverIsAsked) {
    BYTE buffer[8];
    OVERLAPPED ov{};
    OVERLAPPED badEvent{};
    badEvent.hEvent = reinterpret_cast<HANDLE>(400);
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"no record", [&] { return ReadFile(file, buffer, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"null buffer", [&] { return ReadFile(file, nullptr, 8, nullptr, &ov); },
         ERROR_INVALID_PARAMETER},
        {"null input",
         [&] { return DeviceIoControl(file, kCode, nullptr, 4, nullptr, 0, nullptr, &ov); },
         ERROR_INVALID_PARAMETER},
        {"bad event", [&] { return WriteFile(file, buffer, 8, nullptr, &badEvent); },
         ERROR_INVALID_HANDLE},
        {"no record to read", [&] { return GetOverlappedResult(file, nullptr, nullptr, TRUE); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectError(c.call, c.error);
    }
    EXPECT_EQ(badEvent.Internal, 0u);  // not started, so not marked under way
    EXPECT_TRUE(driver.Log().empty());
}

TEST_F(OverlappedTest, ASynchronousHandleReturnsOnlyWhenTheRequestHasEnded) {
    HANDLE sync = Open("dev1", 0);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    driver.SetMode(fake::Mode::AtOnce, ERROR_SUCCESS, 8);
    BYTE buffer[8] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(ReadFile(sync, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(buffer[7], 0xA5);

    driver.SetMode(fake::Mode::AtOnce, ERROR_GEN_FAILURE, 0);
    ExpectError([&] { return WriteFile(sync, buffer, sizeof buffer, &bytes, nullptr); },
                ERROR_GEN_FAILURE);
    CloseHandle(sync);
}

}  // namespace
}  // namespace pelvane::winapi::test
