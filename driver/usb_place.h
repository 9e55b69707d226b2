// A USB device's place on the bus as sysfs names its directory; the driver filters devices by it
// and pelvanectl's diagnosis shows it, so both read it the same way.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>

namespace pelvane::driver {

// A root hub is "usb<bus>", any other device "<bus>-<port>[.<port>...]" with the ports from the
// root hub down; empty when libusb cannot tell.
inline std::string UsbPlace(libusb_device* device) {
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    const std::string bus = std::to_string(libusb_get_bus_number(device));
    if (depth <= 0) {
        return depth == 0 ? "usb" + bus : std::string();
    }
    std::string place = bus + "-" + std::to_string(ports[0]);
    for (int i = 1; i < depth; ++i) {
        place += "." + std::to_string(ports[i]);
    }
    return place;
}

}  // namespace pelvane::driver
