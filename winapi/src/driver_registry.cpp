// The driver registry and device paths. A driver is called with the registry's lock held
// shared, so that unregistering waits until no call into the driver is running. This is where
// the driver of a class is chosen: the service's, when this process uses one, else the one
// registered in this process.
#include "driver_registry.h"

#include "service_client.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace pelvane::winapi {
namespace {

constexpr char kPrefix[] = "\\\\?\\";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr std::size_t kGuidLength = 38;  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}

// Any strict order will do; a GUID has no padding bytes.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::memcmp(&a, &b, sizeof(GUID)) < 0;
    }
};

struct Registry {
    std::shared_mutex mutex;
    std::map<GUID, Driver*, GuidLess> drivers;
};

// Never destroyed: drivers may register and unregister from static constructors and
// destructors in any order.
Registry& Drivers() {
    static Registry* const registry = new Registry;
    return *registry;
}

std::string FormatGuid(const GUID& guid) {
    char text[kGuidLength + 1];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads `digits` hex digits at text[*at], moving *at past them.
bool ReadHex(const char* text, std::size_t& at, int digits, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[at++]);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
}

bool ReadSeparator(const char* text, std::size_t& at, char separator) {
    return text[at++] == separator;
}

// Hex digits in either case are accepted, as Windows does for paths.
bool ParseGuid(const char* text, GUID& guid) {
    std::size_t at = 0;
    std::uint32_t value;
    if (!ReadSeparator(text, at, '{') || !ReadHex(text, at, 8, value)) {
        return false;
    }
    guid.Data1 = value;
    if (!ReadSeparator(text, at, '-') || !ReadHex(text, at, 4, value)) {
        return false;
    }
    guid.Data2 = static_cast<std::uint16_t>(value);
    if (!ReadSeparator(text, at, '-') || !ReadHex(text, at, 4, value)) {
        return false;
    }
    guid.Data3 = static_cast<std::uint16_t>(value);
    if (!ReadSeparator(text, at, '-')) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if ((i == 2 && !ReadSeparator(text, at, '-')) || !ReadHex(text, at, 2, value)) {
            return false;
        }
        guid.Data4[i] = static_cast<std::uint8_t>(value);
    }
    return ReadSeparator(text, at, '}') && text[at] == '\0';
}

}  // namespace

std::string DevicePath(const GUID& interfaceClass, const std::string& instance) {
    return kPrefix + instance + '#' + FormatGuid(interfaceClass);
}

bool ParseDevicePath(const char* path, GUID& interfaceClass, std::string& instance) {
    if (std::strncmp(path, kPrefix, kPrefixLength) != 0) {
        return false;
    }
    const char* name = path + kPrefixLength;
    const char* hash = std::strchr(name, '#');
    if (hash == nullptr || hash == name || std::strlen(hash + 1) != kGuidLength) {
        return false;
    }
    instance.assign(name, hash);
    return instance.find('\\') == std::string::npos && ParseGuid(hash + 1, interfaceClass);
}

std::vector<std::string> ListDevicePaths(const GUID& interfaceClass) {
    if (Driver* service = ServiceDriverFor(interfaceClass)) {
        std::vector<std::string> paths;
        for (const auto& name : service->ListInstances()) {
            paths.push_back(DevicePath(interfaceClass, name));
        }
        return paths;
    }
    auto& registry = Drivers();
    std::shared_lock lock(registry.mutex);
    const auto found = registry.drivers.find(interfaceClass);
    if (found == registry.drivers.end()) {
        return {};
    }
    std::vector<std::string> paths;
    for (const auto& name : found->second->ListInstances()) {
        paths.push_back(DevicePath(interfaceClass, name));
    }
    return paths;
}

DWORD OpenDeviceInstance(const GUID& interfaceClass, const std::string& instance,
                         std::unique_ptr<DeviceFile>& file) {
    if (Driver* service = ServiceDriverFor(interfaceClass)) {
        return service->Open(instance, file);
    }
    auto& registry = Drivers();
    std::shared_lock lock(registry.mutex);
    const auto found = registry.drivers.find(interfaceClass);
    if (found == registry.drivers.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    return found->second->Open(instance, file);
}

void RegisterDriver(const GUID& interfaceClass, Driver* driver) {
    auto& registry = Drivers();
    std::unique_lock lock(registry.mutex);
    if (driver == nullptr) {
        registry.drivers.erase(interfaceClass);
    } else {
        registry.drivers[interfaceClass] = driver;
    }
}

}  // namespace pelvane::winapi
