// Why the module can or cannot be opened, from the system's own view of the bus: libusb's
// device list (which holds devices this user may not open too), the permissions of each
// device's usbfs node, the driver the kernel names for the module's interface, and the
// processes that hold the node open. Nothing here changes the module's state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelvane::cli {

struct UsbDeviceSeen {
    int bus = 0;
    int address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool IsModule() const;
};

struct Holder {
    pid_t pid = 0;
    std::string program;
};

struct NodeSeen {
    std::string path;  // /dev/bus/usb/BBB/DDD
    bool exists = false;
    bool mayOpen = false;  // this user may read and write it
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

enum class Verdict { Ready, NoModule, NotYours, InUse };

struct Diagnosis {
    Verdict verdict = Verdict::NoModule;
    bool busListed = false;              // false when libusb could not list the bus at all
    std::vector<UsbDeviceSeen> devices;  // by bus, then address
    int modules = 0;
    UsbDeviceSeen module;         // the one the library takes, or would take, when modules > 0
    NodeSeen node;                // its node
    bool claimed = false;         // a program holds its interface: it is in use
    std::vector<Holder> holders;  // the processes other than this one that hold its node open
};

// The library takes the first module by bus and address among those this user may open;
// when there is none such, the diagnosis is about the first one plugged in.
Diagnosis Diagnose();

}  // namespace pelvane::cli
