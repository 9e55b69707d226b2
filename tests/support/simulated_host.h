// A USB host made of scriptable devices, for tests, benchmarks and fault injection: devices are
// added and unplugged at run time, and each answers the command/reply exchange as scripted.
#pragma once

#include "usb_host.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelvane::driver {

// What a device reports when it is enumerated: its device descriptor and its configuration
// descriptors (each with its interface and endpoint descriptors), in USB standard layout. Any
// bytes are accepted; the device finds its interfaces and endpoints in what parses.
struct DeviceDescriptors {
    std::vector<std::byte> device;
    std::vector<std::vector<std::byte>> configurations;
};

// A device of one configuration with one interface (alternate setting 0) holding `endpoints`.
struct DeviceShape {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t interfaceNumber = 0;
    std::vector<EndpointInfo> endpoints;
};

DeviceDescriptors BuildDescriptors(const DeviceShape& shape);
// The output module: idVendor 0x0C70, idProduct 0x0000, interface 0 with interrupt endpoints
// 0x02 (OUT) and 0x81 (IN) of 8 bytes.
DeviceDescriptors ModuleDescriptors();
// A device of the same shape with other ids (idVendor 0x16C0, idProduct 0x05DC).
DeviceDescriptors OtherDeviceDescriptors();

// What the device does with one exchange: a write to an OUT endpoint and the reply that the
// next read of an IN endpoint receives. Replies wait in order until they are read.
struct Exchange {
    enum class Kind {
        Echo,        // the reply is the bytes written
        Reply,       // the reply is `bytes`
        NoReply,     // the write succeeds; no reply comes, so a read stays under way
        ShortReply,  // the reply is the first `count` bytes written
        WriteError,  // the write fails with `error`, moving nothing; no reply
        ShortWrite,  // the write moves only the first `count` bytes; no reply
    };

    Kind kind = Kind::Echo;
    std::vector<std::byte> bytes;
    std::size_t count = 0;
    DWORD error = ERROR_SUCCESS;

    static Exchange Echo() { return {}; }
    static Exchange Reply(std::vector<std::byte> reply) {
        return {Kind::Reply, std::move(reply), 0, 0};
    }
    static Exchange NoReply() { return {Kind::NoReply, {}, 0, 0}; }
    static Exchange ShortReply(std::size_t n) { return {Kind::ShortReply, {}, n, 0}; }
    static Exchange WriteError(DWORD code) { return {Kind::WriteError, {}, 0, code}; }
    static Exchange ShortWrite(std::size_t n) { return {Kind::ShortWrite, {}, n, 0}; }
};

// When the device ends an operation: during the call that starts it, or on the host's thread
// (after a delay, for transfers).
enum class When { AtOnce, Later };

enum class ControlOperation { Descriptor, Configuration, Interface };

struct InterfaceSelection {
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    bool operator==(const InterfaceSelection&) const = default;
};

class SimulatedHost;

// One scriptable device. Every member may be called from any thread at any time.
class SimulatedDevice {
public:
    // The exchange used whenever no scripted step is queued (Echo at first).
    void SetExchange(Exchange exchange);
    // The next exchanges, one per write, in order; then back to the default.
    void QueueExchanges(std::vector<Exchange> steps);
    // Timing of descriptor, configuration and interface requests (AtOnce at first).
    void SetControlTiming(When when);
    // Timing of reads and writes (AtOnce at first); Later completes them after `delay`.
    void SetTransferTiming(When when, std::chrono::milliseconds delay = {});
    // Makes every request of that kind fail with `error` from now on; ERROR_SUCCESS stops it.
    void FailControl(ControlOperation operation, DWORD error);
    // Makes UsbHost::Open of this device fail with `error`; ERROR_SUCCESS stops it.
    void FailOpen(DWORD error);
    // The device leaves right after the next UsbHost::Open of it has succeeded, so the first
    // request on the handle being opened, the driver-information request, fails.
    void UnplugOnNextOpen();
    // The device leaves once `transfers` more reads or writes have completed (0: at once).
    void UnplugAfterTransfers(std::size_t transfers);

    // The device leaves: transfers under way complete with ERROR_DEVICE_NOT_CONNECTED, every
    // later operation on a device opened before fails with it, and it is no longer listed.
    void Unplug();
    // The device comes back, unconfigured, at its place in the list; it must be opened anew.
    void Replug();
    bool Plugged() const;
    // Where it is plugged in, as UsbHost::Place gives it while it is plugged ("1-<n>" for the
    // n-th device added, unless a test sets another).
    void SetPlace(std::string place);
    std::string Place() const;

    // What the device saw, since it was added.
    std::vector<std::vector<std::byte>> Written() const;  // bytes received, write by write
    std::size_t WritesSubmitted() const;
    std::size_t ReadsSubmitted() const;
    std::size_t Opens() const;  // successful UsbHost::Open calls
    bool IsOpen() const;        // a UsbDevice opened on it is still alive
    std::vector<std::uint8_t> ConfigurationsSet() const;
    std::vector<InterfaceSelection> InterfacesSelected() const;

    struct State;

private:
    friend class SimulatedHost;
    explicit SimulatedDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

class SimulatedHost : public UsbHost {
public:
    SimulatedHost();
    // Completes what is still scheduled on the host's thread, then joins it; so it must not be
    // destroyed from one of its own completions. Devices opened from it may outlive it: they
    // then complete everything during the call.
    ~SimulatedHost() override;
    SimulatedHost(const SimulatedHost&) = delete;
    SimulatedHost& operator=(const SimulatedHost&) = delete;

    // Adds a plugged device, listed after those added before. Null when the name is empty,
    // holds '#' or '\\', or is taken.
    std::shared_ptr<SimulatedDevice> AddDevice(const std::string& name,
                                               DeviceDescriptors descriptors);
    // The device of that name, plugged or not; null when there is none.
    std::shared_ptr<SimulatedDevice> Device(const std::string& name) const;

    std::vector<std::string> ListDevices() override;
    DWORD Open(const std::string& name, std::shared_ptr<UsbDevice>& device) override;
    std::string Place(const std::string& name) override;

    class Worker;

private:
    std::shared_ptr<Worker> worker_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<SimulatedDevice>>> devices_;
};

}  // namespace pelvane::driver
