// driver-client: drives the generic driver and its libusb host straight through the Windows
// calls, without the library, one step per argument; for the end-to-end tests on the virtual
// module.
//   driver-client STEP...
//     open          finds the module, opens a control handle and two pipe handles on it,
//                   configures it and binds the pipes to 0x02 and 0x81
//     write         writes 55 AA FF 00 00 00 00 00 to 0x02 (1000 ms, then cancelled)
//     read N        reads N bytes (1 to 8) from 0x81 (1000 ms, then cancelled)
//     start-read    starts an 8-byte read from 0x81 and leaves it under way
//     descriptor    asks for the device descriptor on the control handle
//     string        asks for string descriptor 0 (the languages), which the device itself
//                   answers
//     configure     sends the configuration request again on the control handle
//     close         closes the control handle, the write pipe, then the read pipe
//     sleep MS      waits
// Prints one line per step: its Windows code (0 for success; "timeout" when the wait ran out),
// the bytes moved and read, and how long it took, e.g.
//   driver-client: read 0 8: 55 AA FF 01 00 A5 5A FE (1 ms)
#include <windows.h>
#include <setupapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The generic driver's class and codes, written out as a user of the driver would.
constexpr GUID kDriverClass = {
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};
constexpr DWORD kQueryDescriptor = 0x80942006;
constexpr DWORD kApplyConfiguration = 0x80942024;
constexpr DWORD kBindEndpoint = 0x80942078;
constexpr DWORD kTimeoutMs = 1000;

struct Handles {
    HANDLE control = INVALID_HANDLE_VALUE;
    HANDLE commands = INVALID_HANDLE_VALUE;
    HANDLE replies = INVALID_HANDLE_VALUE;
};

// A request of the control handle, waited for until it ends.
DWORD Control(HANDLE handle, DWORD code, const void* input, DWORD inputLength, void* output,
              DWORD outputLength, DWORD& returned) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength,
                         &returned, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(handle, &overlapped, &returned, TRUE) ? ERROR_SUCCESS
                                                                              : GetLastError();
        }
    }
    CloseHandle(overlapped.hEvent);
    return error;
}

DWORD QueryDeviceDescriptor(HANDLE handle, unsigned char (&descriptor)[18]) {
    const unsigned char query[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    DWORD returned = 0;
    return Control(handle, kQueryDescriptor, query, sizeof query, descriptor, sizeof descriptor,
                   returned);
}

DWORD Configure(HANDLE handle) {
    unsigned char record[260] = {};
    record[2] = 1;  // one entry: interface 0, setting 0, at most 8 bytes a transfer
    record[8] = 8;
    DWORD returned = 0;
    return Control(handle, kApplyConfiguration, record, sizeof record, nullptr, 0, returned);
}

DWORD Bind(HANDLE handle, unsigned char endpoint) {
    DWORD returned = 0;
    return Control(handle, kBindEndpoint, &endpoint, 1, nullptr, 0, returned);
}

HANDLE OpenPath(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// The device path of the first instance whose descriptor is the module's; empty when none is.
std::string FindModulePath() {
    HDEVINFO set = SetupDiGetClassDevsA(&kDriverClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0;
         found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &kDriverClass, index, &data);
         ++index) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<unsigned char> storage(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
            continue;
        }
        const HANDLE handle = OpenPath(detail->DevicePath);
        unsigned char descriptor[18] = {};
        if (handle != INVALID_HANDLE_VALUE && QueryDeviceDescriptor(handle, descriptor) == 0 &&
            descriptor[8] == 0x70 && descriptor[9] == 0x0C && descriptor[10] == 0 &&
            descriptor[11] == 0) {
            found = detail->DevicePath;
        }
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

DWORD Open(Handles& handles) {
    const std::string path = FindModulePath();
    if (path.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    handles.control = OpenPath(path);
    handles.commands = OpenPath(path);
    handles.replies = OpenPath(path);
    if (handles.control == INVALID_HANDLE_VALUE || handles.commands == INVALID_HANDLE_VALUE ||
        handles.replies == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD error = Configure(handles.control);
    if (error == ERROR_SUCCESS) {
        error = Bind(handles.commands, 0x02);
    }
    if (error == ERROR_SUCCESS) {
        error = Bind(handles.replies, 0x81);
    }
    return error;
}

void Close(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

// One read or write that waits at most kTimeoutMs, then is cancelled and awaited.
struct Transfer {
    OVERLAPPED overlapped{};
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    bool timedOut = false;

    Transfer() { overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
    ~Transfer() { CloseHandle(overlapped.hEvent); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts it: false when it ended at once (error and bytes are then set).
    bool Start(HANDLE handle, unsigned char* data, DWORD length, bool read) {
        const BOOL done = read ? ReadFile(handle, data, length, &bytes, &overlapped)
                               : WriteFile(handle, data, length, &bytes, &overlapped);
        error = done ? ERROR_SUCCESS : GetLastError();
        return error == ERROR_IO_PENDING;
    }

    void Await(HANDLE handle) {
        if (WaitForSingleObject(overlapped.hEvent, kTimeoutMs) == WAIT_TIMEOUT) {
            timedOut = true;
            CancelIo(handle);
        }
        error =
            GetOverlappedResult(handle, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
    }

    void Run(HANDLE handle, unsigned char* data, DWORD length, bool read) {
        if (Start(handle, data, length, read)) {
            Await(handle);
        }
    }

    std::string Result() const {
        return (timedOut ? std::string("timeout") : std::to_string(error)) + " " +
               std::to_string(bytes);
    }
};

std::string Hex(const unsigned char* bytes, DWORD count) {
    std::string text;
    char digits[4];
    for (DWORD i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

void Report(const std::string& line, Clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    std::printf("driver-client: %s (%ld ms)\n", line.c_str(), static_cast<long>(ms));
    std::fflush(stdout);
}

bool Number(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    Handles handles;
    unsigned char frame[8] = {};
    // A read left under way by start-read: its buffer and record live until the program ends.
    static unsigned char pendingFrame[8] = {};
    static Transfer pending;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const Clock::time_point start = Clock::now();
        long value = 0;
        if (step == "open") {
            Report("open " + std::to_string(Open(handles)), start);
        } else if (step == "write") {
            const unsigned char command[8] = {0x55, 0xAA, 0xFF, 0, 0, 0, 0, 0};
            std::memcpy(frame, command, sizeof frame);
            Transfer write;
            write.Run(handles.commands, frame, sizeof frame, false);
            Report("write " + write.Result(), start);
        } else if (step == "read" && i + 1 < argc && Number(argv[i + 1], 1, 8, value)) {
            ++i;
            std::memset(frame, 0, sizeof frame);
            Transfer read;
            read.Run(handles.replies, frame, static_cast<DWORD>(value), true);
            Report("read " + read.Result() + ":" + Hex(frame, read.bytes), start);
        } else if (step == "start-read") {
            const bool underWay = pending.Start(handles.replies, pendingFrame, 8, true);
            Report(std::string("start-read ") + (underWay ? "pending" : pending.Result()), start);
        } else if (step == "descriptor") {
            unsigned char descriptor[18] = {};
            Report(
                "descriptor " + std::to_string(QueryDeviceDescriptor(handles.control, descriptor)),
                start);
        } else if (step == "string") {
            const unsigned char query[8] = {0, 0, 0, 0, 3, 0, 0, 0};
            unsigned char languages[255] = {};
            DWORD returned = 0;
            const DWORD error = Control(handles.control, kQueryDescriptor, query, sizeof query,
                                        languages, sizeof languages, returned);
            Report("string " + std::to_string(error), start);
        } else if (step == "configure") {
            Report("configure " + std::to_string(Configure(handles.control)), start);
        } else if (step == "close") {
            Close(handles.control);
            Close(handles.commands);
            // Last, so that a read still under way on it is what lets go of the device.
            Close(handles.replies);
            Report("close", start);
        } else if (step == "sleep" && i + 1 < argc && Number(argv[i + 1], 0, 60000, value)) {
            ++i;
            std::this_thread::sleep_for(std::chrono::milliseconds(value));
        } else {
            std::fprintf(stderr,
                         "usage: driver-client [open | write | read N | start-read | "
                         "descriptor | string | configure | close | sleep MS]...\n");
            return 2;
        }
    }
    Close(handles.control);
    Close(handles.commands);
    Close(handles.replies);
    return 0;
}
