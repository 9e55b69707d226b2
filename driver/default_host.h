// The USB host the generic driver runs on unless a test installs another.
#pragma once

#include "usb_host.h"

#include <memory>

namespace pelvane::driver {

// Made once, on the driver's first use; never null.
std::shared_ptr<UsbHost> CreateDefaultHost();

}  // namespace pelvane::driver
