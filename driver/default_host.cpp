// The default USB host: libusb, for the real devices of this machine. On a machine without USB
// it lists no devices.
#include "default_host.h"

#include "libusb_host.h"

namespace pelvane::driver {

std::shared_ptr<UsbHost> CreateDefaultHost() {
    return CreateLibusbHost();
}

}  // namespace pelvane::driver
