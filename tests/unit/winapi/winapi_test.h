// The fixture of the Windows API tests: every test must leave no handle open, and leaves no
// failure pending and an empty enumeration log for the next.
#pragma once

#include <windows.h>
#include <pelvane/io_manager.h>
#include <pelvane/winapi_testing.h>

#include "fake_driver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pelvane::winapi::testing {
inline void PrintTo(const OpenCounts& counts, std::ostream* out) {
    *out << "{events " << counts.events << ", files " << counts.files << ", sets "
         << counts.deviceInfoSets << "}";
}

}  // namespace pelvane::winapi::testing

namespace pelvane::winapi::test {

inline constexpr GUID kFakeClass = {
    0x0123abcd, 0x4567, 0x89ef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
inline constexpr GUID kOtherClass = {
    0x89abcdef, 0x0123, 0x4567, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

class WinapiTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(testing::CountOpen(), testing::OpenCounts{}) << "handles left open";
        testing::ResetFailures();
        testing::ClearEnumerationLog();
    }
};

// With a fake driver serving kFakeClass with the instances "dev0" and "dev1".
class DeviceTest : public WinapiTest {
protected:
    DeviceTest() { driver.SetInstances({"dev0", "dev1"}); }

    HANDLE Open(const std::string& instance = "dev0", DWORD flags = FILE_FLAG_OVERLAPPED) {
        return CreateFileA(DevicePath(kFakeClass, instance).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }

    fake::FakeDriver driver{kFakeClass};
};

// An OVERLAPPED with an auto-reset event of its own, as the library's transfers use.
struct Overlapped {
    Overlapped() { record.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(record.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    bool Signalled() const { return WaitForSingleObject(record.hEvent, 0) == WAIT_OBJECT_0; }

    OVERLAPPED record{};
};

// Runs a call that must fail, and checks the error it leaves.
template <typename Call>
void ExpectError(Call&& call, DWORD error) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(call());
    EXPECT_EQ(GetLastError(), error);
}

// Checks what GetOverlappedResult reports for a request that has ended: success, or a failure
// with `error`, and `transferred` bytes written over a count that starts at a value no case
// expects.
inline void ExpectResult(HANDLE file, OVERLAPPED& record, BOOL wait, DWORD error,
                         DWORD transferred) {
    DWORD bytes = 99;
    const auto read = [&] { return GetOverlappedResult(file, &record, &bytes, wait); };
    if (error == ERROR_SUCCESS) {
        EXPECT_TRUE(read());
    } else {
        ExpectError(read, error);
    }
    EXPECT_EQ(bytes, transferred);
}

// Checks what a request's record shows, as a Win32 program reads it: Internal holds
// STATUS_PENDING while the request is under way (so that HasOverlappedIoCompleted, as the SDK
// writes it, is false), 0 after success, and after a failure a status whose error code
// GetOverlappedResult reports, without looking at the file once the request has ended.
inline void ExpectRecorded(const OVERLAPPED& record, DWORD error) {
    if (error == ERROR_IO_PENDING) {
        EXPECT_EQ(record.Internal, STATUS_PENDING);
        EXPECT_FALSE(HasOverlappedIoCompleted(&record));
        return;
    }
    EXPECT_TRUE(HasOverlappedIoCompleted(&record));
    EXPECT_EQ(record.Internal == 0, error == ERROR_SUCCESS) << record.Internal;
    OVERLAPPED ended = record;
    ExpectResult(nullptr, ended, FALSE, error, static_cast<DWORD>(record.InternalHigh));
}

}  // namespace pelvane::winapi::test
