// Reading the bus, the nodes and /proc; see diagnosis.h.
#include "diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace pelvane::cli {

namespace {

constexpr std::uint16_t kModuleVendor = PELVANE_MODULE_VENDOR_ID;
constexpr std::uint16_t kModuleProduct = PELVANE_MODULE_PRODUCT_ID;
constexpr unsigned kModuleInterface = PELVANE_MODULE_INTERFACE;

// Every device libusb lists, by bus and address; false when libusb cannot start here.
bool ListDevices(std::vector<UsbDeviceSeen>& devices) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        return false;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // Read from what the kernel cached at enumeration: the device is not opened.
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
            continue;
        }
        devices.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                           descriptor.idVendor, descriptor.idProduct});
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    std::sort(devices.begin(), devices.end(), [](const UsbDeviceSeen& a, const UsbDeviceSeen& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return count >= 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        return true;
    }
    // The same device through another node (a second devtmpfs mount, say).
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev != 0 && a.st_rdev == b.st_rdev;
}

// Another user's program chose its own name: control characters in it are shown as '?', so
// that printing it cannot move the cursor or recolour the user's terminal.
std::string Printable(std::string name) {
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return name;
}

std::string ProgramOf(const std::filesystem::path& process) {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink(process / "exe", error);
    if (!error && !exe.filename().empty()) {
        return Printable(exe.filename());
    }
    std::ifstream comm(process / "comm");
    std::string name;
    std::getline(comm, name);
    return Printable(name);
}

// The usbfs node of a device, as this user sees it.
NodeSeen InspectNode(int bus, int address) {
    NodeSeen node;
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, address);
    node.path = path;
    struct stat status {};
    if (stat(path, &status) != 0) {
        return node;
    }
    node.exists = true;
    node.owner = status.st_uid;
    node.group = status.st_gid;
    node.mode = status.st_mode & 07777;
    // access() judges with this user's own identity, ACLs included (udev's uaccess is one).
    node.mayOpen = access(path, R_OK | W_OK) == 0;
    return node;
}

// The processes other than this one that hold `node` open.
std::vector<Holder> FindHolders(const std::string& node) {
    std::vector<Holder> holders;
    struct stat wanted {};
    if (stat(node.c_str(), &wanted) != 0) {
        return holders;
    }
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        // Other users' processes do not let us see their files: they are left out.
        const std::filesystem::path process = std::filesystem::path("/proc") / entry->d_name;
        std::error_code error;
        for (std::filesystem::directory_iterator fd(process / "fd", error), last;
             !error && fd != last; fd.increment(error)) {
            struct stat held {};
            if (stat(fd->path().c_str(), &held) == 0 && SameFile(held, wanted)) {
                holders.push_back({static_cast<pid_t>(pid), ProgramOf(process)});
                break;
            }
        }
    }
    closedir(proc);
    std::sort(holders.begin(), holders.end(),
              [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return holders;
}

// Whether a program holds the module's interface: the kernel then names usbfs as its driver,
// whichever program and user it is. Opening the node and asking change nothing on the device.
bool InterfaceClaimed(const std::string& node) {
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    usbdevfs_getdriver driver{};
    driver.interface = kModuleInterface;
    const bool claimed =
        ioctl(fd, USBDEVFS_GETDRIVER, &driver) == 0 && std::strcmp(driver.driver, "usbfs") == 0;
    close(fd);
    return claimed;
}

}  // namespace

bool UsbDeviceSeen::IsModule() const {
    return vendor == kModuleVendor && product == kModuleProduct;
}

Diagnosis Diagnose() {
    Diagnosis diagnosis;
    diagnosis.busListed = ListDevices(diagnosis.devices);
    const UsbDeviceSeen* first = nullptr;
    const UsbDeviceSeen* taken = nullptr;
    NodeSeen takenNode;
    for (const UsbDeviceSeen& device : diagnosis.devices) {
        if (!device.IsModule()) {
            continue;
        }
        ++diagnosis.modules;
        if (first == nullptr) {
            first = &device;
        }
        if (taken == nullptr) {
            NodeSeen node = InspectNode(device.bus, device.address);
            if (node.mayOpen) {
                taken = &device;
                takenNode = std::move(node);
            }
        }
    }
    if (first == nullptr) {
        diagnosis.verdict = Verdict::NoModule;
        return diagnosis;
    }
    if (taken == nullptr) {
        diagnosis.verdict = Verdict::NotYours;
        diagnosis.module = *first;
        diagnosis.node = InspectNode(first->bus, first->address);
        return diagnosis;
    }
    diagnosis.module = *taken;
    diagnosis.node = std::move(takenNode);
    // A kernel driver bound to the module is not a use: the library detaches it. A program
    // that merely has the node open does not stand in the way either.
    diagnosis.claimed = InterfaceClaimed(diagnosis.node.path);
    if (diagnosis.claimed) {
        diagnosis.holders = FindHolders(diagnosis.node.path);
    }
    diagnosis.verdict = diagnosis.claimed ? Verdict::InUse : Verdict::Ready;
    return diagnosis;
}

}  // namespace pelvane::cli
