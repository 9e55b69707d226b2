// CUsbIo: opening a device instance of the generic USB driver and its control requests.
#include "UsbIo.h"

#include <algorithm>
#include <cstring>
#include <new>

CUsbIo::CUsbIo() : DeviceHandle(nullptr), InterfaceDetail(nullptr) {
    std::memset(&RequestCompletion, 0, sizeof(RequestCompletion));
    InitializeCriticalSection(&RequestLock);
}

CUsbIo::~CUsbIo() {
    CloseDevice();
    DeleteCriticalSection(&RequestLock);
}

HDEVINFO CUsbIo::BuildDeviceList(const GUID* interfaceClass) {
    HDEVINFO list = SetupDiGetClassDevsA(interfaceClass, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    return list == INVALID_HANDLE_VALUE ? nullptr : list;
}

LinkStatus CUsbIo::OpenInstance(DWORD index, HDEVINFO deviceList, const GUID* interfaceClass) {
    if (DeviceHandle != nullptr) {
        return StatusSuccess;
    }
    if (interfaceClass == nullptr) {
        return StatusBadArgument;
    }
    ReleaseInterfaceDetail();
    LinkStatus status = QueryInterfaceDetail(index, deviceList, interfaceClass, InterfaceDetail);
    if (status != StatusSuccess) {
        return status;
    }

    HANDLE handle = CreateFileA(InterfaceDetail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return StatusCannotOpen;
    }
    DeviceHandle = handle;

    RequestCompletion.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (RequestCompletion.hEvent == nullptr) {
        CloseDevice();
        return StatusOutOfMemory;
    }

    DriverInfoReply reply;
    status = QueryDriverInfo(reply);
    if (status != StatusSuccess) {
        CloseDevice();
        return status;
    }
    if (reply.InterfaceVersion != SupportedDriverVersion) {
        CloseDevice();
        return StatusDriverVersion;
    }
    return StatusSuccess;
}

LinkStatus CUsbIo::QueryInterfaceDetail(DWORD index, HDEVINFO deviceList,
                                        const GUID* interfaceClass,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A& detail) {
    SP_DEVICE_INTERFACE_DATA interfaceData;
    std::memset(&interfaceData, 0, sizeof(interfaceData));
    interfaceData.cbSize = sizeof(interfaceData);
    if (!SetupDiEnumDeviceInterfaces(deviceList, nullptr, interfaceClass, index, &interfaceData)) {
        LinkStatus status = GetLastError();
        return status == ERROR_NO_MORE_ITEMS ? StatusNoMoreInstances : status;
    }

    // This call only learns the size: it fails by design for want of a record.
    DWORD requiredSize = 0;
    SetupDiGetDeviceInterfaceDetailA(deviceList, &interfaceData, nullptr, 0, &requiredSize,
                                     nullptr);
    // Never smaller than the fixed part, whose size field is written below.
    DWORD detailSize = std::max<DWORD>(requiredSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    void* memory = ::operator new(detailSize, std::nothrow);
    if (memory == nullptr) {
        return StatusOutOfMemory;
    }
    std::memset(memory, 0, detailSize);
    detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(memory);
    // The platform wants the size of the fixed part here, not the length allocated.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(deviceList, &interfaceData, detail, detailSize, nullptr,
                                          nullptr)) {
        return GetLastError();
    }
    return StatusSuccess;
}

const char* CUsbIo::OpenedPath() const {
    return DeviceHandle != nullptr ? InterfaceDetail->DevicePath : nullptr;
}

LinkStatus CUsbIo::FindInstance(HDEVINFO deviceList, const GUID* interfaceClass, const char* path,
                                DWORD& index) {
    if (path == nullptr) {
        return StatusNoMoreInstances;
    }
    for (DWORD candidate = 0;; ++candidate) {
        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;
        LinkStatus status = QueryInterfaceDetail(candidate, deviceList, interfaceClass, detail);
        bool same = status == StatusSuccess && detail != nullptr &&
                    std::strcmp(detail->DevicePath, path) == 0;
        ReleaseDetail(detail);
        if (status != StatusSuccess) {
            return status;
        }
        if (same) {
            index = candidate;
            return StatusSuccess;
        }
    }
}

void CUsbIo::CloseDevice() {
    if (DeviceHandle != nullptr) {
        CloseHandle(DeviceHandle);
        DeviceHandle = nullptr;
    }
    if (RequestCompletion.hEvent != nullptr) {
        CloseHandle(RequestCompletion.hEvent);
        RequestCompletion.hEvent = nullptr;
    }
    ReleaseInterfaceDetail();
}

void CUsbIo::ReleaseDetail(PSP_DEVICE_INTERFACE_DETAIL_DATA_A& detail) {
    if (detail != nullptr) {
        ::operator delete(detail);
        detail = nullptr;
    }
}

void CUsbIo::ReleaseInterfaceDetail() {
    ReleaseDetail(InterfaceDetail);
}

LinkStatus CUsbIo::QueryDriverInfo(DriverInfoReply& reply) {
    std::memset(&reply, 0, sizeof(reply));
    return ControlRequest(RequestQueryDriverInfo, nullptr, 0, &reply, sizeof(reply));
}

LinkStatus CUsbIo::QueryDescriptor(void* buffer, DWORD& size, std::uint32_t recipient,
                                   std::uint8_t descriptorType, std::uint8_t descriptorIndex,
                                   std::uint16_t languageId) {
    DescriptorQuery query;
    std::memset(&query, 0, sizeof(query));
    query.Recipient = recipient;
    query.DescriptorType = descriptorType;
    query.DescriptorIndex = descriptorIndex;
    query.LanguageId = languageId;
    return ControlRequest(RequestQueryDescriptor, &query, sizeof(query), buffer, size, &size);
}

LinkStatus CUsbIo::QueryDeviceDescriptor(void* buffer) {
    // Filled first with bytes that no reply leaves there: a short reply then cannot leave stale
    // bytes where the ids are read, and zeros would read as the module's idProduct 0x0000.
    std::memset(buffer, 0xFF, DeviceDescriptorLength);
    DWORD size = DeviceDescriptorLength;
    return QueryDescriptor(buffer, size, RecipientDevice, DescriptorTypeDevice, 0, 0);
}

LinkStatus CUsbIo::ApplyConfiguration(const ConfigurationRequest& request) {
    return ControlRequest(RequestApplyConfiguration, &request, sizeof(request), nullptr, 0);
}

LinkStatus CUsbIo::ControlRequest(DWORD code, const void* input, DWORD inputLength, void* output,
                                  DWORD outputCapacity, DWORD* returnedLength) {
    DWORD count = 0;
    if (DeviceHandle == nullptr) {
        return StatusNotOpen;
    }
    EnterCriticalSection(&RequestLock);
    LinkStatus status = StatusSuccess;
    // The platform's signature takes the input as writable; it is only read.
    if (!DeviceIoControl(DeviceHandle, code, const_cast<void*>(input), inputLength, output,
                         outputCapacity, &count, &RequestCompletion)) {
        status = GetLastError();
        if (status == ERROR_IO_PENDING) {
            status = GetOverlappedResult(DeviceHandle, &RequestCompletion, &count, TRUE)
                         ? StatusSuccess
                         : GetLastError();
        }
    }
    LeaveCriticalSection(&RequestLock);
    if (returnedLength != nullptr) {
        *returnedLength = count;
    }
    return status;
}

void CUsbIo::CancelTransfers() {
    CancelIo(DeviceHandle);
}
