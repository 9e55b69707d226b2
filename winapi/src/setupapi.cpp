// Device information sets: a snapshot of the device paths a driver lists when the set is
// built, enumerated by index.
#include <setupapi.h>

#include "driver_registry.h"
#include "handle_table.h"
#include "last_error.h"
#include "testing_state.h"

#include <cstring>

using namespace pelvane::winapi;

namespace {

class DeviceInfoSet final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::DeviceInfoSet;

    DeviceInfoSet(const GUID& forClass, std::vector<std::string> devicePaths)
        : Object(kKind), interfaceClass(forClass), paths(std::move(devicePaths)) {}

    const GUID interfaceClass;
    const std::vector<std::string> paths;
};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* interfaceClass, PCSTR enumerator, HWND,
                                     DWORD flags) {
    // Only interface classes are enumerated; an enumerator filter is not supported.
    if (interfaceClass == nullptr || enumerator != nullptr ||
        (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (testing::TakeGetClassDevsFailure()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    try {
        return Handles().Insert(
            std::make_shared<DeviceInfoSet>(*interfaceClass, ListDevicePaths(*interfaceClass)));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

// Reserved holds the interface's position in the set plus one, so that a record that was
// never filled in is told apart.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                        const GUID* interfaceClass, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA interfaceData) {
    testing::LogEnumeration(index);
    const auto object = FindObject<DeviceInfoSet>(set);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (device != nullptr || interfaceClass == nullptr || interfaceData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (!SameGuid(*interfaceClass, object->interfaceClass) || index >= object->paths.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    interfaceData->InterfaceClassGuid = object->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = static_cast<ULONG_PTR>(index) + 1;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA device) {
    const auto object = FindObject<DeviceInfoSet>(set);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (interfaceData == nullptr || device != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > object->paths.size() ||
        !SameGuid(interfaceData->InterfaceClassGuid, object->interfaceClass)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string& path = object->paths[interfaceData->Reserved - 1];
    const auto required = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize != nullptr) {
        *requiredSize = required;
    }
    if (detail == nullptr) {
        return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (detailSize < required) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    std::shared_ptr<Object> destroyed;
    try {
        destroyed = Handles().Remove(set, {ObjectKind::DeviceInfoSet});
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return destroyed ? TRUE : Fail(ERROR_INVALID_HANDLE);
}
