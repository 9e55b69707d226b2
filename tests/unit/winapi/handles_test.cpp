// The handle table: handle values, closing, and calls on handles that are not open or are of
// the wrong kind.
#include "winapi_test.h"

#include <setupapi.h>

#include <cstdint>
#include <functional>

namespace pelvane::winapi::test {
namespace {

using HandlesTest = DeviceTest;

// An event, a file and a device information set are all open at the same time, so the values can
// be compared with each other. Multiples of four leave the two low bits free, which is what lets a
// program use those bits for its own marks.
TEST_F(HandlesTest, HandlesAreSmallNonNullMultiplesOfFour) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE file = Open();
    HDEVINFO set =
        SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    for (HANDLE handle : {event, file, static_cast<HANDLE>(set)}) {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        EXPECT_NE(value, 0u);
        EXPECT_EQ(value % 4, 0u);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    }
    EXPECT_NE(event, file);
    EXPECT_NE(file, static_cast<HANDLE>(set));
    EXPECT_EQ(testing::CountOpen(), (testing::OpenCounts{1, 1, 1}));

    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// A program may set a handle's two low bits (the low bit of an hEvent keeps a completion off a
// completion port); every call ignores them, as Windows does.
TEST_F(HandlesTest, TheTwoLowBitsOfAHandleAreIgnored) {
    // Each read ends at once with 8 bytes, so the wait with a timeout of 0 below can succeed with
    // no other thread involved.
    driver.SetMode(fake::Mode::AtOnce, ERROR_SUCCESS, 8);
    // A handle of 8 becomes 9, 10 and 11 in turn. The OR loses nothing, because the two low bits
    // of a real handle are zero.
    for (std::uintptr_t bits : {1u, 2u, 3u}) {
        SCOPED_TRACE(bits);
        const auto tagged = [bits](HANDLE handle) {
            return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(handle) | bits);
        };
        HANDLE file = Open();
        Overlapped ov;
        OVERLAPPED record{};
        // The request runs on a second record that carries the tagged event value, while ov.record
        // keeps the plain one.
        record.hEvent = tagged(ov.record.hEvent);
        BYTE buffer[8];
        DWORD bytes = 0;
        EXPECT_TRUE(ReadFile(tagged(file), buffer, 8, &bytes, &record));
        EXPECT_EQ(WaitForSingleObject(tagged(ov.record.hEvent), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(GetOverlappedResult(tagged(file), &record, &bytes, TRUE));
        EXPECT_EQ(bytes, 8u);
        EXPECT_TRUE(CloseHandle(tagged(file)));
    }
    // Each file was closed through its tagged value only, so a close that missed its target would
    // show here as a file still alive.
    EXPECT_EQ(driver.FilesAlive(), 0);
}

TEST_F(HandlesTest, ClosingTwiceFailsTheSecondTime) {
    // Nothing is opened between the two closes of a handle. The table gives closed values out
    // again, so an open in between could make the second close succeed on a new object.
    for (HANDLE handle : {CreateEventA(nullptr, TRUE, FALSE, nullptr), Open()}) {
        EXPECT_TRUE(CloseHandle(handle));
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(driver.FilesAlive(), 0);
}

TEST_F(HandlesTest, CloseHandleRejectsWhatIsNotAnOpenEventOrFile) {
    HDEVINFO set =
        SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // 4000 has the form of a handle but was not opened here, 6 becomes 4 once its two low bits are
    // ignored, and the set is open but of the wrong kind.
    for (HANDLE handle :
         {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(4000),
          reinterpret_cast<HANDLE>(6), static_cast<HANDLE>(set)}) {
        SCOPED_TRACE(handle);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The set is still there, and is released by its own function only.
    EXPECT_EQ(testing::CountOpen().deviceInfoSets, 1u);
    // The same rule from the other side: an open event is refused by the function that releases
    // sets, and the CloseHandle that follows shows the refusal left the event open.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(HandlesTest, IoOnAHandleThatIsNotAnOpenFileFailsAtOnce) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // This value may be given out again to the event inside the Overlapped built in the loop. The
    // calls then meet an event instead of an unused value, and the expected error is the same.
    HANDLE closed = Open();
    CloseHandle(closed);
    BYTE buffer[8] = {};
    const std::vector<std::pair<const char*, std::function<BOOL(HANDLE, OVERLAPPED*)>>> calls = {
        {"DeviceIoControl",
         [&](HANDLE h, OVERLAPPED* ov) {
             // 99 is a marker: the count must be overwritten with 0 even though the call is
             // refused.
             DWORD bytes = 99;
             const BOOL result = DeviceIoControl(h, 0x80942006, buffer, 8, buffer, 8, &bytes, ov);
             EXPECT_EQ(bytes, 0u);
             return result;
         }},
        {"ReadFile", [&](HANDLE h, OVERLAPPED* ov) { return ReadFile(h, buffer, 8, nullptr, ov); }},
        {"WriteFile",
         [&](HANDLE h, OVERLAPPED* ov) { return WriteFile(h, buffer, 8, nullptr, ov); }},
        // Waiting on a record without an event is waiting on the file.
        {"GetOverlappedResult",
         [&](HANDLE h, OVERLAPPED*) {
             // The record looks under way, but no request stands behind it that could ever end.
             // The call therefore has to fail on the handle instead of waiting.
             OVERLAPPED underWay{};
             underWay.Internal = STATUS_PENDING;
             DWORD bytes = 0;
             return GetOverlappedResult(h, &underWay, &bytes, TRUE);
         }},
        {"CancelIo", [&](HANDLE h, OVERLAPPED*) { return CancelIo(h); }},
    };
    for (const auto& [name, call] : calls) {
        for (HANDLE handle : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), event, closed}) {
            SCOPED_TRACE(std::string(name) + " on " +
                         std::to_string(reinterpret_cast<std::intptr_t>(handle)));
            Overlapped ov;
            SetLastError(ERROR_SUCCESS);
            // The record passed here is valid, so the handle is the only thing that can be wrong.
            EXPECT_FALSE(call(handle, &ov.record));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
    }
    // Refused calls must stop before the driver sees a request.
    EXPECT_TRUE(driver.Log().empty());
    CloseHandle(event);
}

TEST_F(HandlesTest, EventCallsRejectFilesAndBadHandles) {
    HANDLE file = Open();
    for (HANDLE handle : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), file}) {
        SCOPED_TRACE(handle);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The last error is cleared before each call; otherwise the code left by SetEvent would
        // satisfy the check meant for ResetEvent.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(file);
}

// There is no expectation to check: the test passes by finishing, since a lock that did not know
// its owner would block for good at the second enter. Each enter is paired with a leave before the
// section is deleted.
TEST_F(HandlesTest, ACriticalSectionCanBeEnteredAgainByItsOwner) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace pelvane::winapi::test
