// The unit Interfaceusb: the module's search, its frame exchange and the three exported
// functions, over the library-wide device and pipe objects.
#include "Interfaceusb.h"

#include <cstring>

#include "LinkStatus.h"
#include "UsbIoRequests.h"

static_assert(sizeof(bool) == 1, "the exported functions return one-byte booleans");

namespace {

// Serializes the three exported functions, so that callers on several threads take turns with
// the library-wide objects and FrameBuffer. Defined before them: constructed first, destroyed
// last.
class LibraryLock {
public:
    LibraryLock() { InitializeCriticalSection(&section_); }
    ~LibraryLock() { DeleteCriticalSection(&section_); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;

    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

LibraryLock Library;

// Holds the library lock for the length of one exported call.
class Serialized {
public:
    Serialized() { Library.Enter(); }
    ~Serialized() { Library.Leave(); }
    Serialized(const Serialized&) = delete;
    Serialized& operator=(const Serialized&) = delete;
};

}  // namespace

// Constructed in this order when the library is loaded and destroyed in the reverse order
// when it is unloaded, which closes whatever is still open.
CUsbIo ModuleDevice;
CUsbIoPipe ReplyPipe;
CUsbIoPipe CommandPipe;
BYTE FrameBuffer[FrameLength] = {};

namespace {

bool IsModule(const BYTE (&descriptor)[DeviceDescriptorLength]) {
    std::uint16_t vendor = static_cast<std::uint16_t>(descriptor[8] | (descriptor[9] << 8));
    std::uint16_t product = static_cast<std::uint16_t>(descriptor[10] | (descriptor[11] << 8));
    return vendor == ModuleVendorId && product == ModuleProductId;
}

// Configures the matched instance and binds both pipes to the instance ModuleDevice holds. When
// an earlier search left ModuleDevice open, the index this search stands at is not that
// instance's: it is found by its device path in this search's list, since devices may have come
// and gone since the list it was opened from.
bool PrepareModule(HDEVINFO deviceList, DWORD index, bool openedBefore) {
    ConfigurationRequest request;
    std::memset(&request, 0, sizeof(request));
    request.ConfigurationIndex = 0;
    request.InterfaceCount = 1;
    request.Interfaces[0].InterfaceIndex = 0;
    request.Interfaces[0].AlternateSetting = 0;
    request.Interfaces[0].MaxTransferSize = FrameLength;

    if (ModuleDevice.ApplyConfiguration(request) != StatusSuccess) {
        return false;
    }
    DWORD instance = index;
    if (openedBefore &&
        CUsbIo::FindInstance(deviceList, &ModuleInterfaceClass, ModuleDevice.OpenedPath(),
                             instance) != StatusSuccess) {
        return false;
    }
    if (ReplyPipe.BindEndpoint(instance, ReplyEndpoint, deviceList, &ModuleInterfaceClass) !=
        StatusSuccess) {
        return false;
    }
    return CommandPipe.BindEndpoint(instance, CommandEndpoint, deviceList, &ModuleInterfaceClass) ==
           StatusSuccess;
}

bool SearchInstances(HDEVINFO deviceList) {
    for (DWORD index = 0; index < ModuleInstanceCount; ++index) {
        bool openedBefore = ModuleDevice.IsOpen();
        // Also how the search ends past the driver's last instance.
        if (ModuleDevice.OpenInstance(index, deviceList, &ModuleInterfaceClass) != StatusSuccess) {
            return false;
        }
        BYTE descriptor[DeviceDescriptorLength];
        if (ModuleDevice.QueryDeviceDescriptor(descriptor) == StatusSuccess &&
            IsModule(descriptor)) {
            return PrepareModule(deviceList, index, openedBefore);
        }
        ModuleDevice.CloseDevice();
    }
    return false;
}

// Bytes 3 to 7 keep what the last reply left there.
void WriteCommandHeader(OutputMask mask) {
    FrameBuffer[0] = 0x55;
    FrameBuffer[1] = 0xAA;
    FrameBuffer[2] = OutputByte(mask);
}

}  // namespace

bool FindModule() {
    HDEVINFO deviceList = CUsbIo::BuildDeviceList(&ModuleInterfaceClass);
    if (deviceList == nullptr) {
        return false;
    }
    bool found = SearchInstances(deviceList);
    SetupDiDestroyDeviceInfoList(deviceList);
    return found;
}

bool ExchangeFrame(BYTE* frame) {
    DWORD length = FrameLength;
    if (CommandPipe.WriteWithTimeout(frame, length, FrameTimeout) != StatusSuccess ||
        length != FrameLength) {
        return false;
    }
    length = FrameLength;
    return ReplyPipe.ReadWithTimeout(frame, length, FrameTimeout) == StatusSuccess &&
           length == FrameLength;
}

void CloseModule() {
    ReplyPipe.CloseDevice();
    CommandPipe.CloseDevice();
    ModuleDevice.CloseDevice();
}

bool OpenPelvane(void) {
    Serialized turn;
    return FindModule();
}

bool SendPelvane(OutputMask mask) {
    Serialized turn;
    WriteCommandHeader(mask);
    if (ExchangeFrame(FrameBuffer)) {
        return true;
    }
    // A failed read may have put reply bytes where the header and outputs belong.
    WriteCommandHeader(mask);
    return ExchangeFrame(FrameBuffer);
}

void ClosePelvane(void) {
    Serialized turn;
    CloseModule();
}
