// The boundary between the generic USB driver and the USB stack below it. Two hosts implement
// it: libusb_host (real devices) and simulated_host (scriptable devices for tests). Every result
// is a Windows error code (ERROR_SUCCESS on success); driver/README.md lists the codes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pelvane::driver {

// Called exactly once when an operation ends: error, then the bytes moved (also on failure).
// It may run on the calling thread before the operation's call returns, or on a thread of
// the host; it must not block and must not call back into the same device.
using Completion = std::function<void(DWORD error, std::size_t bytes)>;

enum class EndpointType { Control, Isochronous, Bulk, Interrupt };

struct EndpointInfo {
    std::uint8_t address = 0;  // bit 7 set for IN
    EndpointType type = EndpointType::Bulk;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interfaceNumber = 0;  // the claimed interface whose selected setting holds it
};

// The endpoint an endpoint descriptor describes, from its fields as the descriptor holds them:
// the transfer type is bits 1-0 of bmAttributes, numbered as EndpointType is; the packet size is
// bits 10-0 of wMaxPacketSize (bits 12-11 count the extra transactions of a high-bandwidth
// endpoint, not bytes).
constexpr EndpointInfo DecodeEndpoint(std::uint8_t address, std::uint8_t attributes,
                                      std::uint16_t maxPacketSize, std::uint8_t interfaceNumber) {
    return {address, static_cast<EndpointType>(attributes & 0x03),
            static_cast<std::uint16_t>(maxPacketSize & 0x7FF), interfaceNumber};
}

// A transfer under way, as the host knows it; only the host that made it looks inside.
class UsbTransfer {
public:
    virtual ~UsbTransfer() = default;
};

// One opened USB device. Destroying it releases every interface claimed through it (giving
// back any kernel driver that was detached) and closes it; transfers still under way are
// cancelled and completed first.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // Copies the descriptor of `type`, `index` and `language` into `out`, at most out.size()
    // bytes, and completes with the number placed. Device and configuration descriptors are
    // those the device reported when it was enumerated.
    virtual void ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                std::span<std::byte> out, Completion done) = 0;

    // Makes the configuration at `configurationIndex` (0 = the first configuration descriptor)
    // the active one, unless it already is.
    virtual void SetConfiguration(std::uint8_t configurationIndex, Completion done) = 0;

    // Claims `interfaceNumber` of the active configuration (detaching a kernel driver that has
    // it) and selects `alternateSetting`. Claiming an interface this device already claimed
    // only selects the setting.
    virtual void SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                 Completion done) = 0;

    // The endpoint at `address` in a claimed interface's selected setting, or false. Does not
    // block.
    virtual bool FindEndpoint(std::uint8_t address, EndpointInfo& endpoint) = 0;

    // Starts a transfer on `endpoint` (found by FindEndpoint) over `data`, which stays valid
    // until `done` has run: IN endpoints fill it, OUT endpoints send it. Returns the transfer,
    // or null when it could not be started (then `done` has already run with the error).
    // Waits for nothing the device does, except that the host may first clear the halt that a
    // STALL left on the endpoint (one short request to the device).
    virtual std::shared_ptr<UsbTransfer> Submit(const EndpointInfo& endpoint,
                                                std::span<std::byte> data, Completion done) = 0;

    // Asks a transfer of this device to end; it then completes with ERROR_OPERATION_ABORTED
    // unless it has already ended. Never blocks; harmless on a transfer that has ended.
    virtual void Cancel(UsbTransfer& transfer) = 0;

    // False once the device has left; every later operation then fails with
    // ERROR_DEVICE_NOT_CONNECTED and transfers under way complete with it.
    virtual bool Connected() const = 0;

    // True once an interface was taken from a kernel driver through this device; the driver
    // gets it back when the device is destroyed. Does not block.
    virtual bool TookKernelDriver() const { return false; }
};

class UsbHost {
public:
    virtual ~UsbHost() = default;

    // The devices present now that this process may open, each by a name that stays the same
    // while the device is present (no '#', no '\\'), in a stable order (bus, then address).
    // Blocks only briefly. An empty list when there is no USB at all.
    virtual std::vector<std::string> ListDevices() = 0;

    // Opens the device of that name: ERROR_SUCCESS and the device, or a Windows error code
    // (ERROR_FILE_NOT_FOUND when it is no longer present, ERROR_ACCESS_DENIED when this
    // process may not open it). The driver opens each device at most once at a time.
    virtual DWORD Open(const std::string& name, std::shared_ptr<UsbDevice>& device) = 0;

    // Where the device of that name is plugged in, as sysfs names it: the bus number, '-', then
    // the port numbers from the root hub down, joined by '.' ("1-2", "3-1.4"). It stays the same
    // while the device stays in its port, and the next device plugged into that port gets it.
    // Empty when no device of that name is present. Blocks only briefly.
    virtual std::string Place(const std::string& name) = 0;
};

}  // namespace pelvane::driver
