// Events: auto-reset against manual-reset, initial state, time-outs, and creation failures.
#include "winapi_test.h"

namespace pelvane::winapi::test {
namespace {

using EventsTest = WinapiTest;

TEST_F(EventsTest, AnAutoResetEventReleasesOneWaitPerSignal) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event));  // signals do not add up
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(EventsTest, AManualResetEventStaysSignalledUntilReset) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(EventsTest, TheInitialStateIsHonoured) {
    for (BOOL manual : {FALSE, TRUE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        HANDLE signalled = CreateEventA(nullptr, manual, TRUE, nullptr);
        HANDLE clear = CreateEventA(nullptr, manual, FALSE, nullptr);
        EXPECT_EQ(WaitForSingleObject(signalled, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(clear, 0), WAIT_TIMEOUT);
        CloseHandle(signalled);
        CloseHandle(clear);
    }
}

TEST_F(EventsTest, AWaitRunsOutAfterItsTime) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(EventsTest, NamedEventsAreNotSupported) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace pelvane::winapi::test
