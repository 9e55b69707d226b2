// The test hooks of the generic driver.
#include "driver_testing.h"

#include "generic_driver.h"
#include "requests.h"

#include <utility>

namespace pelvane::driver::testing {

void InstallHost(std::shared_ptr<UsbHost> host) {
    TheGenericDriver().InstallHost(std::move(host));
}

void SetInterfaceVersion(std::uint16_t version) {
    TheGenericDriver().SetInterfaceVersion(version);
}

void ResetDriver() {
    TheGenericDriver().InstallHost(nullptr);
    TheGenericDriver().SetInterfaceVersion(DriverInterfaceVersion);
}

std::size_t CountOpenInstances() {
    return OpenInstanceCount();
}

DWORD OpenDriverFile(const std::string& instance, std::unique_ptr<winapi::DeviceFile>& file) {
    return TheGenericDriver().Open(instance, file);
}

}  // namespace pelvane::driver::testing
