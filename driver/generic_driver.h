// The generic USB driver: it offers each device of its USB host as an instance of its device
// interface class and serves the control requests, reads and writes made on open handles.
#pragma once

#include "task_queue.h"
#include "usb_host.h"

#include <pelvane/io_manager.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelvane::driver {

// {325DDF96-938C-11D3-9E34-0080C82727F4}
inline constexpr GUID GenericDriverClass = {
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};

struct Instance;

// The environment variable that points the driver of a process at one module: its place on the
// bus, as UsbHost::Place gives it. Unset or empty, every device is offered.
inline constexpr const char* ModulePlaceVariable = "PELVANE_MODULE";

class GenericDriver : public winapi::Driver {
public:
    GenericDriver();
    ~GenericDriver() override;

    // The host's devices; while PELVANE_MODULE names a place, only the device at that place.
    std::vector<std::string> ListInstances() override;
    // An instance outside that place cannot be opened either (ERROR_FILE_NOT_FOUND).
    DWORD Open(const std::string& instance, std::unique_ptr<winapi::DeviceFile>& file) override;
    // Where a present instance is plugged in (UsbHost::Place): "1-2", "3-1.4"; empty when it is
    // not present. Whatever PELVANE_MODULE says.
    std::string InstancePlace(const std::string& instance);
    // Whether the open device of an instance took an interface from a kernel driver, which gets
    // it back when the last handle on the instance is closed; false when it is not open.
    bool TookKernelDriver(const std::string& instance);

    // Starts the host now instead of at the first listing or opening: a service starts it
    // before its first program comes, which then does not wait for libusb's start.
    void StartHost() { Host(); }
    // Null goes back to the default host. Handles already open keep the device they have.
    void InstallHost(std::shared_ptr<UsbHost> host);
    void SetInterfaceVersion(std::uint16_t version) { version_ = version; }
    std::uint16_t InterfaceVersion() const { return version_; }
    // Continues requests of several steps whose steps complete on a host's thread.
    TaskQueue& Continuations() { return continuations_; }

private:
    std::shared_ptr<UsbHost> Host();

    std::mutex openingMutex_;  // taken before mutex_, never while mutex_ is held
    std::mutex mutex_;
    std::shared_ptr<UsbHost> host_;
    // The instances whose device is open, by name; an instance lives as long as its handles.
    std::map<std::string, std::weak_ptr<Instance>> open_;
    std::atomic<std::uint16_t> version_;
    TaskQueue continuations_;
};

// The driver of this process, registered with the I/O manager when the library is loaded.
GenericDriver& TheGenericDriver();

// How many USB devices the driver holds open now.
std::size_t OpenInstanceCount();

}  // namespace pelvane::driver
