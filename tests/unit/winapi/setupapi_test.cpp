// Device information sets: snapshots of a driver's instances, enumerated by index, with the
// sizes and errors that the two-call detail query relies on.
#include "winapi_test.h"

#include <setupapi.h>

#include <cstring>
#include <memory>

namespace pelvane::winapi::test {
namespace {

// Both flags are needed by the sets built here: without DIGCF_DEVICEINTERFACE the build is refused
// with ERROR_INVALID_PARAMETER, as a case further down checks.
constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// Enumerate folds the BOOL result and the last error into one code, so a test can compare it in a
// single expression. PathAt builds on it and adds the two detail queries, turning a failure into a
// text in parentheses that cannot equal a device path and so shows up in the comparison.
class SetupApiTest : public DeviceTest {
protected:
    // The interface at `index`, or the error of the enumeration.
    DWORD Enumerate(HDEVINFO set, DWORD index, SP_DEVICE_INTERFACE_DATA& data,
                    const GUID& interfaceClass = kFakeClass) {
        // Clearing comes first because it also wipes cbSize, which must be set again before the
        // call. It also means a failed enumeration leaves nothing behind from an earlier one.
        data = {};
        data.cbSize = sizeof data;
        return SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }

    // The device path of the interface at `index`, fetched the way the library does it.
    std::string PathAt(HDEVINFO set, DWORD index) {
        SP_DEVICE_INTERFACE_DATA data;
        if (Enumerate(set, index, data) != ERROR_SUCCESS) {
            return "(none)";
        }
        DWORD required = 0;
        // The result is ignored on purpose: with no buffer this query fails, and only the size it
        // stores in required matters.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        auto storage = std::make_unique<unsigned char[]>(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.get());
        // cbSize is the size of the declared structure, not of the allocation; passing the
        // allocated length is refused with ERROR_INVALID_USER_BUFFER.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
            return "(failed)";
        }
        // The path is copied into the returned string before storage is freed.
        return detail->DevicePath;
    }
};

TEST_F(SetupApiTest, ASetListsTheInstancesInOrderAsDevicePaths) {
    HDEVINFO set = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(PathAt(set, 0), DevicePath(kFakeClass, "dev0"));
    EXPECT_EQ(PathAt(set, 1), DevicePath(kFakeClass, "dev1"));
    SP_DEVICE_INTERFACE_DATA data;
    // Two instances take indexes 0 and 1, so 2 is the first one past the end. The largest DWORD
    // follows because adding one to it would wrap round to 0.
    EXPECT_EQ(Enumerate(set, 2, data), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(Enumerate(set, 0xFFFFFFFF, data), ERROR_NO_MORE_ITEMS);

    // The failed enumerations above cleared data, so it has to be filled again before its fields
    // are checked.
    ASSERT_EQ(Enumerate(set, 1, data), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kFakeClass, sizeof(GUID)), 0);
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, TheDetailQueryAsksForTheSizeThenFillsTheRecord) {
    HDEVINFO set = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);
    SP_DEVICE_INTERFACE_DATA data;
    ASSERT_EQ(Enumerate(set, 0, data), ERROR_SUCCESS);
    const std::string path = DevicePath(kFakeClass, "dev0");
    // The size counts the cbSize field, the characters of the path and the terminating null: a
    // path of 40 characters gives 4 + 40 + 1 = 45.
    const DWORD expected = static_cast<DWORD>(sizeof(DWORD) + path.size() + 1);

    DWORD required = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expected);

    // The 16 extra bytes lie beyond the size passed to the calls, and the 0xEE fill makes a stray
    // write visible, starting at storage[expected].
    std::vector<unsigned char> storage(expected + 16, 0xEE);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    struct Case {
        const char* what;
        DWORD cbSize;
        DWORD size;
        DWORD error;
    };
    // The first two cases give enough room, so only cbSize is wrong; the last two have the right
    // cbSize but too little room. One byte short leaves space for the whole path except its
    // terminating null.
    const Case cases[] = {
        {"allocated length as cbSize", expected, expected, ERROR_INVALID_USER_BUFFER},
        {"no cbSize", 0, expected, ERROR_INVALID_USER_BUFFER},
        {"one byte short", sizeof *detail, expected - 1, ERROR_INSUFFICIENT_BUFFER},
        {"fixed part only", sizeof *detail, sizeof *detail, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail->cbSize = c.cbSize;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailA(set, &data, detail, c.size, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Bytes 0 to 3 hold the cbSize that the test itself wrote, so byte 4, the first of the path,
    // is the earliest one that a copy would change.
    EXPECT_EQ(storage[sizeof(DWORD)], 0xEE);  // nothing copied by a failed query

    detail->cbSize = sizeof *detail;
    // The first query left the expected size here, so it is cleared to show that a successful
    // query stores it as well.
    required = 0;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, expected, &required, nullptr));
    EXPECT_EQ(required, expected);
    EXPECT_EQ(std::string(detail->DevicePath), path);
    EXPECT_EQ(storage[expected], 0xEE);  // nothing written past the size given

    SetLastError(ERROR_SUCCESS);
    // A null buffer is accepted as a size query only with length 0; with a length of 8 the error
    // is a different one.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 8, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, InterfaceRecordsMustBeSizedAndFilledIn) {
    HDEVINFO set = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);
    SP_DEVICE_INTERFACE_DATA data{};
    // One byte less than the real size, with every other argument valid, so cbSize alone causes
    // the refusal.
    data.cbSize = sizeof data - 1;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kFakeClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    // A record that no enumeration filled in names no interface.
    data = {};
    data.cbSize = sizeof data;
    DWORD required = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(Enumerate(set, 0, data), ERROR_SUCCESS);
    // The record now names a real interface, which leaves the wrong cbSize as the only reason to
    // fail.
    data.cbSize = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    SP_DEVICE_INTERFACE_DATA other;
    // The set holds instances of kFakeClass only. Asking it for another class counts as running
    // out of items, not as a bad argument.
    EXPECT_EQ(Enumerate(set, 0, other, kOtherClass), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ASetIsASnapshotOfTheInstancesWhenItWasBuilt) {
    HDEVINFO before = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);
    driver.SetInstances({"dev1", "dev2"});  // dev0 left, dev2 arrived
    HDEVINFO after = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);

    SP_DEVICE_INTERFACE_DATA data;
    EXPECT_EQ(PathAt(before, 0), DevicePath(kFakeClass, "dev0"));
    EXPECT_EQ(PathAt(before, 1), DevicePath(kFakeClass, "dev1"));
    EXPECT_EQ(Enumerate(before, 2, data), ERROR_NO_MORE_ITEMS);
    // dev1 has moved from index 1 in the old set to index 0 in the new one, so an index has
    // meaning only within the set it was used on.
    EXPECT_EQ(PathAt(after, 0), DevicePath(kFakeClass, "dev1"));
    EXPECT_EQ(PathAt(after, 1), DevicePath(kFakeClass, "dev2"));

    // The old set still names dev0, which can no longer be opened.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Open("dev0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetupDiDestroyDeviceInfoList(before);
    SetupDiDestroyDeviceInfoList(after);
}

TEST_F(SetupApiTest, AClassWithoutADriverGivesAnEmptySet) {
    HDEVINFO set = SetupDiGetClassDevsA(&kOtherClass, nullptr, nullptr, kFlags);
    // A class with no driver is not an error: the caller gets a real handle that it must destroy,
    // and learns that the set is empty only from the first enumeration.
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data;
    EXPECT_EQ(Enumerate(set, 0, data, kOtherClass), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, BuildingASetNeedsAnInterfaceClass) {
    struct Case {
        const char* what;
        const GUID* interfaceClass;
        PCSTR enumerator;
        DWORD flags;
    };
    // Each row spoils one argument and keeps the other two acceptable, so the error can be traced
    // to that argument.
    const Case cases[] = {
        {"no class", nullptr, nullptr, kFlags},
        {"not interfaces", &kFakeClass, nullptr, DIGCF_PRESENT},
        {"an enumerator", &kFakeClass, "USB", kFlags},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetupDiGetClassDevsA(c.interfaceClass, c.enumerator, nullptr, c.flags),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(SetupApiTest, CallsOnAHandleThatIsNotAnOpenSetFail) {
    // The event created next may be given the value of the destroyed set. The last two handles in
    // the loop are then equal, but neither names an open set, so the expected errors hold either
    // way.
    HDEVINFO destroyed = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);
    SetupDiDestroyDeviceInfoList(destroyed);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (HDEVINFO set : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), event, destroyed}) {
        SCOPED_TRACE(set);
        SP_DEVICE_INTERFACE_DATA data;
        EXPECT_EQ(Enumerate(set, 0, data), ERROR_INVALID_HANDLE);
        data = {};
        data.cbSize = sizeof data;
        // With Reserved at zero this would be the record that no enumeration filled in, which gets
        // ERROR_INVALID_PARAMETER on an open set. A nonzero value leaves the handle as the fault
        // to report.
        data.Reserved = 1;
        DWORD required = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
}

TEST_F(SetupApiTest, APathFromASetOpensItsInstance) {
    HDEVINFO set = SetupDiGetClassDevsA(&kFakeClass, nullptr, nullptr, kFlags);
    const std::string path = PathAt(set, 1);
    // The set is destroyed before the file is opened, to show that the path works on its own once
    // it has been copied out.
    SetupDiDestroyDeviceInfoList(set);
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The driver records the instance name, not the full path, so this checks that the path from
    // index 1 was resolved to dev1 and that nothing else was opened.
    EXPECT_EQ(driver.Opened(), std::vector<std::string>{"dev1"});
    CloseHandle(file);
}

}  // namespace
}  // namespace pelvane::winapi::test
