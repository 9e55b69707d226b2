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
    std::string place;  // as sysfs names it ("1-2", "3-1.4"), as PELVANE_MODULE names it
    bool IsModule() const;
};

struct Holder {
    pid_t pid = 0;
    std::string program;  // as the process chose it: make it Printable before showing it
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
    std::string place;  // PELVANE_MODULE: only the module there counts

    bool busListed = false;              // false when libusb could not list the bus at all
    std::vector<UsbDeviceSeen> devices;  // by bus, then address
    int modules = 0;
    UsbDeviceSeen module;         // the one the library takes, or would take, when modules > 0
    NodeSeen node;                // its node
    bool claimed = false;         // a program holds its interface: it is in use
    std::vector<Holder> holders;  // the processes other than this one that hold its node open
};

// The library takes the first module by bus and address among those this user may open (only
// the one at the place PELVANE_MODULE names, when it names one); when there is none such, the
// diagnosis is about the first one plugged in.
Diagnosis Diagnose();

// One module on the bus and what this user can tell of its use.
struct ModuleSeen {
    UsbDeviceSeen device;
    NodeSeen node;
    bool claimed = false;         // a program holds its interface
    std::vector<Holder> holders;  // the processes other than this one that hold its node open
};

// Every module plugged in, by bus and address (only the one at the place PELVANE_MODULE
// names, when it names one); false when libusb cannot list the bus here.
bool ListModules(std::vector<ModuleSeen>& modules);

// Every USB device libusb lists, by bus and address; false when libusb cannot start here.
bool ListBus(std::vector<UsbDeviceSeen>& devices);

// The place PELVANE_MODULE names, or empty.
std::string WantedPlace();

// The processes listed under `proc` (/proc), other than `self`, that hold `node` open, by pid.
// Each open file is judged by the path its link names, read without reaching the file's own
// file system, so that a file on a file system that stopped answering cannot hang the search.
std::vector<Holder> FindHolders(const std::string& proc, const std::string& node, pid_t self);

// The program a process runs (`process`: /proc/PID): the name of its file, else the first word
// it was started with, else the kernel's short name (15 characters at most).
std::string ProgramOf(const std::string& process);

}  // namespace pelvane::cli
