// The unit Interfaceusb: the link to the module (its device and two pipes, the one frame
// buffer for both directions) and the operations behind the three exported functions.
#pragma once

#include <windows.h>

#include <cstdint>

#include "DllPelvane.h"
#include "UsbIo.h"
#include "UsbIoPipe.h"

// The device interface class under which the generic driver offers its instances.
constexpr GUID ModuleInterfaceClass = {
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};

// Indexes 0 to 126 are tried.
constexpr DWORD ModuleInstanceCount = 127;
constexpr std::uint16_t ModuleVendorId = 0x0C70;
constexpr std::uint16_t ModuleProductId = 0x0000;
constexpr std::uint8_t CommandEndpoint = 0x02;
constexpr std::uint8_t ReplyEndpoint = 0x81;
constexpr DWORD FrameLength = 8;
constexpr DWORD FrameTimeout = 1000;

extern CUsbIo ModuleDevice;
extern CUsbIoPipe ReplyPipe;
extern CUsbIoPipe CommandPipe;
// Holds each command while it is written and receives the reply read after it.
extern BYTE FrameBuffer[FrameLength];

// Byte 2 of a command: the complement of the mask's bits 0 to 3 in bits 4 to 7, and bits 0 to 3
// always set.
constexpr BYTE OutputByte(OutputMask mask) {
    return static_cast<BYTE>((~static_cast<unsigned>(mask) << 4) | 0x0Fu);
}

// Finds the module among the driver's instances, configures it and binds both pipes.
bool FindModule();
// Writes one command frame and reads the reply into the same eight bytes.
bool ExchangeFrame(BYTE* frame);
// Closes both pipes and the device; harmless when nothing is open.
void CloseModule();
