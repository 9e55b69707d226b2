// The generic USB driver's control requests: their codes and the records passed with them.
// The records are packed and little-endian, with the exact sizes the driver expects.
#pragma once

#include <windows.h>

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the request records are laid out for a little-endian host");

// A device-control code: device type in bits 31 to 16, access 0 (any) in bits 15 to 14, the
// function in bits 13 to 2 and the transfer method in bits 1 to 0.
constexpr DWORD DriverRequestCode(DWORD function, DWORD method) {
    return (DWORD{0x8094} << 16) | (function << 2) | method;
}

constexpr DWORD MethodBuffered = 0;
constexpr DWORD MethodDirectOutput = 2;

constexpr DWORD RequestQueryDriverInfo = DriverRequestCode(0x81B, MethodBuffered);
constexpr DWORD RequestQueryDescriptor = DriverRequestCode(0x801, MethodDirectOutput);
constexpr DWORD RequestApplyConfiguration = DriverRequestCode(0x809, MethodBuffered);
constexpr DWORD RequestBindEndpoint = DriverRequestCode(0x81E, MethodBuffered);

static_assert(RequestQueryDriverInfo == 0x8094206C);
static_assert(RequestQueryDescriptor == 0x80942006);
static_assert(RequestApplyConfiguration == 0x80942024);
static_assert(RequestBindEndpoint == 0x80942078);

// The only driver interface version this library works with.
constexpr std::uint16_t SupportedDriverVersion = 0x0141;

constexpr std::uint8_t DescriptorTypeDevice = 1;
constexpr std::uint32_t RecipientDevice = 0;
constexpr DWORD DeviceDescriptorLength = 18;
constexpr int MaxInterfaceEntries = 32;

#pragma pack(push, 1)

// Output of RequestQueryDriverInfo.
struct DriverInfoReply {
    std::uint16_t InterfaceVersion;
    std::uint8_t Unused[10];
};

// Input of RequestQueryDescriptor.
struct DescriptorQuery {
    std::uint32_t Recipient;
    std::uint8_t DescriptorType;
    std::uint8_t DescriptorIndex;
    std::uint16_t LanguageId;
};

// One interface of a configuration, with the setting to select on it.
struct InterfaceEntry {
    std::uint16_t InterfaceIndex;
    std::uint16_t AlternateSetting;
    std::uint32_t MaxTransferSize;
};

// Input of RequestApplyConfiguration; the first InterfaceCount entries are meaningful.
struct ConfigurationRequest {
    std::uint16_t ConfigurationIndex;
    std::uint16_t InterfaceCount;
    InterfaceEntry Interfaces[MaxInterfaceEntries];
};

// Input of RequestBindEndpoint: the endpoint address in USB form (bit 7 set for IN).
struct BindRequest {
    std::uint8_t EndpointAddress;
};

#pragma pack(pop)

static_assert(sizeof(DriverInfoReply) == 12);
static_assert(sizeof(DescriptorQuery) == 8);
static_assert(sizeof(InterfaceEntry) == 8);
static_assert(sizeof(ConfigurationRequest) == 260);
static_assert(sizeof(BindRequest) == 1);
