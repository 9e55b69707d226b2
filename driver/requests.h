// The generic driver's control codes and its request records, read and written byte by byte as
// the records are little-endian and packed.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelvane::driver {

inline constexpr DWORD RequestQueryDriverInfo = 0x8094206C;
inline constexpr DWORD RequestQueryDescriptor = 0x80942006;
inline constexpr DWORD RequestApplyConfiguration = 0x80942024;
inline constexpr DWORD RequestBindEndpoint = 0x80942078;

inline constexpr std::uint16_t DriverInterfaceVersion = 0x0141;

inline constexpr std::size_t DriverInfoReplySize = 12;
inline constexpr std::size_t DescriptorQuerySize = 8;
inline constexpr std::size_t InterfaceEntrySize = 8;
inline constexpr std::size_t MaxInterfaceEntries = 32;
inline constexpr std::size_t ConfigurationRequestSize =
    4 + MaxInterfaceEntries * InterfaceEntrySize;
inline constexpr std::size_t BindRequestSize = 1;

inline constexpr std::uint32_t RecipientDevice = 0;

struct DescriptorQuery {
    std::uint32_t recipient = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    std::uint16_t language = 0;
};

struct InterfaceEntry {
    std::uint16_t interfaceNumber = 0;
    std::uint16_t alternateSetting = 0;
    std::uint32_t maxTransferSize = 0;
};

struct ConfigurationRequest {
    std::uint16_t configurationIndex = 0;
    std::uint16_t entryCount = 0;
    std::array<InterfaceEntry, MaxInterfaceEntries> entries{};
};

inline std::uint16_t ReadU16(std::span<const std::byte> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[at]) |
                                      std::to_integer<unsigned>(bytes[at + 1]) << 8);
}

inline std::uint32_t ReadU32(std::span<const std::byte> bytes, std::size_t at) {
    return ReadU16(bytes, at) | static_cast<std::uint32_t>(ReadU16(bytes, at + 2)) << 16;
}

// The callers have checked that `bytes` has the record's exact size.
inline DescriptorQuery ParseDescriptorQuery(std::span<const std::byte, DescriptorQuerySize> bytes) {
    return {ReadU32(bytes, 0), std::to_integer<std::uint8_t>(bytes[4]),
            std::to_integer<std::uint8_t>(bytes[5]), ReadU16(bytes, 6)};
}

inline ConfigurationRequest ParseConfigurationRequest(
    std::span<const std::byte, ConfigurationRequestSize> bytes) {
    ConfigurationRequest request;
    request.configurationIndex = ReadU16(bytes, 0);
    request.entryCount = ReadU16(bytes, 2);
    for (std::size_t i = 0; i < MaxInterfaceEntries; ++i) {
        const std::size_t at = 4 + i * InterfaceEntrySize;
        request.entries[i] = {ReadU16(bytes, at), ReadU16(bytes, at + 2), ReadU32(bytes, at + 4)};
    }
    return request;
}

}  // namespace pelvane::driver
