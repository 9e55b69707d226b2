// The generic driver's instances: the devices of its USB host, each opened on the first handle
// and released with the last. The driver registers itself when the library is loaded.
#include "generic_driver.h"

#include "libusb_host.h"
#include "driver_file.h"
#include "requests.h"

#include <cstdlib>
#include <utility>

namespace pelvane::driver {

GenericDriver::GenericDriver() : version_(DriverInterfaceVersion) {}

GenericDriver::~GenericDriver() = default;

std::shared_ptr<UsbHost> GenericDriver::Host() {
    std::lock_guard lock(mutex_);
    if (!host_) {
        host_ = CreateLibusbHost();
    }
    return host_;
}

namespace {

// The place the process asked for, or empty for every device. Read at each call, so that a
// program may set it before its first opening (pelvanectl --module does).
std::string WantedPlace() {
    const char* place = std::getenv(ModulePlaceVariable);
    return place != nullptr ? place : "";
}

}  // namespace

std::vector<std::string> GenericDriver::ListInstances() {
    std::shared_ptr<UsbHost> host = Host();
    std::vector<std::string> names = host->ListDevices();
    const std::string wanted = WantedPlace();
    if (!wanted.empty()) {
        std::erase_if(names, [&](const std::string& name) { return host->Place(name) != wanted; });
    }
    return names;
}

std::string GenericDriver::InstancePlace(const std::string& instance) {
    return Host()->Place(instance);
}

bool GenericDriver::TookKernelDriver(const std::string& instance) {
    std::shared_ptr<Instance> open;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = open_.find(instance); found != open_.end()) {
            open = found->second.lock();
        }
    }
    return open && open->device->TookKernelDriver();
}

DWORD GenericDriver::Open(const std::string& name, std::unique_ptr<winapi::DeviceFile>& file) {
    std::shared_ptr<UsbHost> host = Host();
    const std::string wanted = WantedPlace();
    if (!wanted.empty() && host->Place(name) != wanted) {
        return ERROR_FILE_NOT_FOUND;
    }
    // One opening at a time, so that handles opened together share one device.
    std::lock_guard opening(openingMutex_);
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
        instance = open_[name].lock();
    }
    // A device that left stays with the handles opened on it; a new handle gets the device
    // that came back under the same name.
    if (!instance || !instance->device->Connected()) {
        // Opened without mutex_: libusb ends transfers holding a lock that opening a device
        // waits for, and a transfer's end may ask this driver (TookKernelDriver).
        std::shared_ptr<UsbDevice> device;
        const DWORD error = host->Open(name, device);
        std::lock_guard lock(mutex_);
        if (error != ERROR_SUCCESS) {
            open_.erase(name);
            return error;
        }
        instance = std::make_shared<Instance>(host, std::move(device));
        open_[name] = instance;
    }
    file = MakeDriverFile(*this, std::move(instance));
    return ERROR_SUCCESS;
}

void GenericDriver::InstallHost(std::shared_ptr<UsbHost> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
    // Names belong to the host that gave them: no new handle may join an old host's device.
    open_.clear();
}

GenericDriver& TheGenericDriver() {
    // Constructed on first use, so the order in which the library's statics start is no matter,
    // and never destroyed: a host's thread may still be ending a request, and so reach the driver,
    // while the program exits. The library is never unloaded either (see winapi/CMakeLists.txt).
    static auto* const driver = new GenericDriver;
    return *driver;
}

namespace {

[[maybe_unused]] const bool registered = [] {
    winapi::RegisterDriver(GenericDriverClass, &TheGenericDriver());
    return true;
}();

}  // namespace

}  // namespace pelvane::driver
