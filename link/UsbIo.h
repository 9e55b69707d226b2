// CUsbIo: one device instance of the generic USB driver, opened through the device-setup
// services, on which control requests are made one at a time.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>

#include "LinkStatus.h"
#include "UsbIoRequests.h"

class CUsbIo {
public:
    CUsbIo();
    virtual ~CUsbIo();

    CUsbIo(const CUsbIo&) = delete;
    CUsbIo& operator=(const CUsbIo&) = delete;

    // The present devices that offer `interfaceClass`, or null when the set cannot be built.
    static HDEVINFO BuildDeviceList(const GUID* interfaceClass);

    // Opens the index-th interface of `deviceList` and checks the driver's interface version.
    // On an object that is already open it returns 0 at once and keeps its instance.
    LinkStatus OpenInstance(DWORD index, HDEVINFO deviceList, const GUID* interfaceClass);
    // Closes whatever the object holds; harmless on a closed object.
    void CloseDevice();

    bool IsOpen() const { return DeviceHandle != nullptr; }
    // The device path of the instance the object holds open; null while it is closed.
    const char* OpenedPath() const;
    // The index at which `deviceList` offers the interface of device path `path`;
    // StatusNoMoreInstances when the list does not offer it.
    static LinkStatus FindInstance(HDEVINFO deviceList, const GUID* interfaceClass,
                                   const char* path, DWORD& index);

    LinkStatus QueryDriverInfo(DriverInfoReply& reply);
    // `size` goes in as the buffer's capacity and comes back as the number of bytes returned.
    LinkStatus QueryDescriptor(void* buffer, DWORD& size, std::uint32_t recipient,
                               std::uint8_t descriptorType, std::uint8_t descriptorIndex,
                               std::uint16_t languageId);
    // Fills an 18-byte buffer with the device descriptor.
    LinkStatus QueryDeviceDescriptor(void* buffer);
    LinkStatus ApplyConfiguration(const ConfigurationRequest& request);

    // Makes one control request and waits, without a time-out, until the driver completes it.
    // `returnedLength`, when given, receives the byte count the platform reported, also after a
    // failure, but is left alone when the object is not open.
    LinkStatus ControlRequest(DWORD code, const void* input, DWORD inputLength, void* output,
                              DWORD outputCapacity, DWORD* returnedLength = nullptr);

    // Cancels the transfers that the calling thread has under way on the device handle.
    void CancelTransfers();

protected:
    HANDLE DeviceHandle;
    OVERLAPPED RequestCompletion;
    CRITICAL_SECTION RequestLock;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A InterfaceDetail;

private:
    // Enumerates the index-th interface of `deviceList` and reads its detail record into
    // `detail`, which the caller owns from then on, also when this fails at the second query.
    static LinkStatus QueryInterfaceDetail(DWORD index, HDEVINFO deviceList,
                                           const GUID* interfaceClass,
                                           PSP_DEVICE_INTERFACE_DETAIL_DATA_A& detail);
    static void ReleaseDetail(PSP_DEVICE_INTERFACE_DETAIL_DATA_A& detail);
    void ReleaseInterfaceDetail();
};
