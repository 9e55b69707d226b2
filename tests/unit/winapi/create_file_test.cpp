// CreateFileA: device paths are routed to the driver of their interface class and instance;
// everything else fails with the error the caller can act on.
#include "winapi_test.h"

namespace pelvane::winapi::test {
namespace {

using CreateFileTest = DeviceTest;

HANDLE OpenPath(const char* path, DWORD disposition = OPEN_EXISTING) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, disposition, FILE_FLAG_OVERLAPPED, nullptr);
}

TEST_F(CreateFileTest, DevicePathsNameTheInstanceAndTheClassInLowerCase) {
    EXPECT_EQ(DevicePath(kFakeClass, "dev0"), "\\\\?\\dev0#{0123abcd-4567-89ef-fedc-ba9876543210}");
}

TEST_F(CreateFileTest, APathGoesToTheDriverOfItsClassWithItsInstance) {
    fake::FakeDriver other(kOtherClass);
    other.SetInstances({"dev0"});
    HANDLE first = Open("dev1");
    HANDLE second = OpenPath(DevicePath(kOtherClass, "dev0").c_str());
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(driver.Opened(), std::vector<std::string>{"dev1"});
    EXPECT_EQ(other.Opened(), std::vector<std::string>{"dev0"});

    // Each handle's requests reach the file its own driver opened.
    BYTE buffer[4];
    OVERLAPPED ov{};
    EXPECT_TRUE(ReadFile(first, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_TRUE(ReadFile(second, buffer, sizeof buffer, nullptr, &ov));
    ASSERT_EQ(driver.Log().size(), 1u);
    EXPECT_EQ(driver.Log()[0].instance, "dev1");
    ASSERT_EQ(other.Log().size(), 1u);
    EXPECT_EQ(other.Log()[0].instance, "dev0");
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(CreateFileTest, TheClassMayBeWrittenInUpperCase) {
    HANDLE file = OpenPath("\\\\?\\dev0#{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
}

TEST_F(CreateFileTest, WhatIsNotTheDevicePathOfAServedInstanceIsNotFound) {
    const std::string good = DevicePath(kFakeClass, "dev0");
    const std::string cases[] = {
        "",
        "dev0",
        good.substr(4),                                             // no \\?\ prefix
        "\\\\?\\dev0{0123abcd-4567-89ef-fedc-ba9876543210}",        // no '#'
        "\\\\?\\#{0123abcd-4567-89ef-fedc-ba9876543210}",           // no instance
        "\\\\?\\a\\b#{0123abcd-4567-89ef-fedc-ba9876543210}",       // '\' in the instance
        "\\\\?\\dev0#{0123abcd-4567-89ef-fedc-ba987654321}",        // class too short
        "\\\\?\\dev0#{0123abcd-4567-89ef-fedc-ba9876543210}x",      // trailing text
        "\\\\?\\dev0#{0123abcd-4567-89ef+fedc-ba9876543210}",       // bad separator
        "\\\\?\\dev0#{0123abcd-4567-89ef-fedc-ba987654321g}",       // not hex
        "\\\\?\\dev0#dev1#{0123abcd-4567-89ef-fedc-ba9876543210}",  // '#' in the instance
        DevicePath(kOtherClass, "dev0"),                            // no driver for the class
        DevicePath(kFakeClass, "dev7"),                             // no such instance
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(OpenPath(path.c_str()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(driver.Opened(), std::vector<std::string>{"dev7"});
}

TEST_F(CreateFileTest, TheDriversErrorIsPassedOn) {
    driver.SetOpenError(ERROR_BUSY);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
}

TEST_F(CreateFileTest, OnlyOpeningAnExistingDeviceIsSupported) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenPath(DevicePath(kFakeClass, "dev0").c_str(), 2 /* CREATE_ALWAYS */),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenPath(nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(driver.Opened().empty());
}

TEST_F(CreateFileTest, ALaterRegistrationReplacesTheDriverAndNullRemovesIt) {
    {
        fake::FakeDriver replacement(kFakeClass);
        replacement.SetInstances({"dev0"});
        HANDLE file = Open();
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        EXPECT_EQ(replacement.Opened(), std::vector<std::string>{"dev0"});
        EXPECT_TRUE(driver.Opened().empty());
    }
    // The replacement unregistered itself: the class has no driver now.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CreateFileTest, EachOpeningGetsAHandleAndAFileOfItsOwn) {
    HANDLE first = Open();
    HANDLE second = Open();
    EXPECT_NE(first, second);
    EXPECT_EQ(driver.FilesAlive(), 2);
    EXPECT_EQ(testing::CountOpen().files, 2u);
    CloseHandle(first);
    EXPECT_EQ(driver.FilesAlive(), 1);
    CloseHandle(second);
    EXPECT_EQ(driver.FilesAlive(), 0);
}

}  // namespace
}  // namespace pelvane::winapi::test
