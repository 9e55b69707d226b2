// Reading the bus, the nodes and /proc; see diagnosis.h.
#include "diagnosis.h"

#include "usb_place.h"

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
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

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
                           descriptor.idVendor, descriptor.idProduct, driver::UsbPlace(list[i])});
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

// What a link in /proc points to, read without following it: readlink() of /proc/PID/fd/N and
// /proc/PID/exe never reaches the file system that holds the file (stat() does, and hangs for
// good on a file system that stopped answering).
std::optional<std::string> LinkTarget(const std::string& link) {
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return std::nullopt;
    }
    return std::string(target, static_cast<std::size_t>(length));
}

// At most `limit` bytes of a small file in /proc.
std::string ReadSmallFile(const std::string& path, std::size_t limit) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    text.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t count = read(fd, text.data() + filled, limit - filled);
        if (count <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    close(fd);
    text.resize(filled);
    return text;
}

std::string_view LastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The names an open file of `node` shows in /proc: the path itself, and the kernel's own name
// for the file, which differs when the path goes through a link or a bind mount (or an
// emulation of /dev). Opened with O_PATH: the device itself is not opened.
std::vector<std::string> NamesOf(const std::string& node) {
    std::vector<std::string> names{node};
    const int fd = open(node.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        std::optional<std::string> name = LinkTarget("/proc/self/fd/" + std::to_string(fd));
        if (name && *name != node) {
            names.push_back(std::move(*name));
        }
        close(fd);
    }
    return names;
}

// Whether the open file behind `link` (/proc/PID/fd/N) is the node. Its path names it; a file
// under /dev by another path (another devtmpfs mount) is compared by device number, and only
// there is the file itself looked at.
bool IsNode(const std::string& link, const std::vector<std::string>& names,
            const struct stat& wanted) {
    const std::optional<std::string> target = LinkTarget(link);
    if (!target) {
        return false;
    }
    if (std::find(names.begin(), names.end(), *target) != names.end()) {
        return true;
    }
    if (target->rfind("/dev/", 0) != 0) {
        return false;
    }
    struct stat held {};
    return stat(link.c_str(), &held) == 0 && SameFile(held, wanted);
}

}  // namespace

std::string ProgramOf(const std::string& process) {
    // The program's file, " (deleted)" when it was replaced since it started.
    if (std::optional<std::string> exe = LinkTarget(process + "/exe")) {
        constexpr std::string_view deleted = " (deleted)";
        if (exe->size() > deleted.size() && exe->ends_with(deleted)) {
            exe->resize(exe->size() - deleted.size());
        }
        const std::string_view name = LastComponent(*exe);
        if (!name.empty()) {
            return std::string(name);
        }
    }
    // The name it was started as; a program that rewrote it ("daemon: worker") keeps its words.
    const std::string cmdline = ReadSmallFile(process + "/cmdline", 4096);
    const std::string_view first(cmdline.c_str());
    if (!first.empty()) {
        return std::string(first.find(' ') == std::string_view::npos ? LastComponent(first)
                                                                     : first);
    }
    // The kernel's name for it, cut to 15 characters.
    std::string comm = ReadSmallFile(process + "/comm", 64);
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

std::vector<Holder> FindHolders(const std::string& proc, const std::string& node, pid_t self) {
    std::vector<Holder> holders;
    // The node itself is on devtmpfs: stat() answers.
    struct stat wanted {};
    if (stat(node.c_str(), &wanted) != 0) {
        return holders;
    }
    const std::vector<std::string> names = NamesOf(node);
    DIR* processes = opendir(proc.c_str());
    if (processes == nullptr) {
        return holders;
    }
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        // Other users' processes do not let us see their files: they are left out.
        const std::string process = proc + "/" + entry->d_name;
        DIR* files = opendir((process + "/fd").c_str());
        if (files == nullptr) {
            continue;
        }
        while (const dirent* file = readdir(files)) {
            if (file->d_name[0] == '.') {
                continue;
            }
            if (IsNode(process + "/fd/" + file->d_name, names, wanted)) {
                holders.push_back({static_cast<pid_t>(pid), ProgramOf(process)});
                break;
            }
        }
        closedir(files);
    }
    closedir(processes);
    std::sort(holders.begin(), holders.end(),
              [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return holders;
}

namespace {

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

bool ListBus(std::vector<UsbDeviceSeen>& devices) {
    return ListDevices(devices);
}

std::string WantedPlace() {
    const char* place = std::getenv("PELVANE_MODULE");
    return place != nullptr ? place : "";
}

bool ListModules(std::vector<ModuleSeen>& modules) {
    std::vector<UsbDeviceSeen> devices;
    const bool listed = ListDevices(devices);
    const std::string wanted = WantedPlace();
    for (const UsbDeviceSeen& device : devices) {
        if (!device.IsModule() || (!wanted.empty() && device.place != wanted)) {
            continue;
        }
        ModuleSeen module{device, InspectNode(device.bus, device.address), false, {}};
        if (module.node.mayOpen) {
            module.claimed = InterfaceClaimed(module.node.path);
        }
        // As for the diagnosis: holding the interface is a use, having the node open is not.
        if (module.claimed) {
            module.holders = FindHolders("/proc", module.node.path, getpid());
        }
        modules.push_back(std::move(module));
    }
    return listed;
}

Diagnosis Diagnose() {
    Diagnosis diagnosis;
    diagnosis.busListed = ListDevices(diagnosis.devices);
    diagnosis.place = WantedPlace();
    const UsbDeviceSeen* first = nullptr;
    const UsbDeviceSeen* taken = nullptr;
    NodeSeen takenNode;
    for (const UsbDeviceSeen& device : diagnosis.devices) {
        if (!device.IsModule() || (!diagnosis.place.empty() && device.place != diagnosis.place)) {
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
        diagnosis.holders = FindHolders("/proc", diagnosis.node.path, getpid());
    }
    diagnosis.verdict = diagnosis.claimed ? Verdict::InUse : Verdict::Ready;
    return diagnosis;
}

}  // namespace pelvane::cli
