// Fuzzes the generic driver's request handling: any control code, any input and output sizes
// and contents, reads and writes of any length, overlapping requests, cancellation and the
// device leaving, all through the Windows calls on handles of a simulated module.
//
// Input: one byte choosing how the device answers, then operations until the input ends:
//   op byte (bits 0-2 what, bit 3 keep it under way, bit 7 on the second handle), then
//   control: code selector (0-4 a driver code, else a raw 32-bit code follows), input length
//            (16 bits) and bytes, output length (16 bits); read: length; write: length, bytes.
#include <pelvane/winapi_testing.h>
#include <setupapi.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver_testing.h"
#include "fuzz_input.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::Exchange;
using pelvane::driver::SimulatedDevice;
using pelvane::driver::When;
using pelvane::fuzz::FuzzInput;

constexpr GUID InterfaceClass = {
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};
constexpr DWORD DriverCodes[] = {0x8094206C, 0x80942006, 0x80942024, 0x80942078, 0x80942004};
constexpr std::size_t MaxLength = 1024;
constexpr std::size_t MaxUnderWay = 4;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

HANDLE OpenFirstInstance() {
    HDEVINFO set = SetupDiGetClassDevsA(&InterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    DWORD required = 0;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &InterfaceClass, 0, &data)) {
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<std::byte> storage(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        if (required >= sizeof(*detail)) {
            detail->cbSize = sizeof(*detail);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
                file = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return file;
}

// One request and the memory it uses, which must outlive it.
struct Request {
    HANDLE file = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    std::vector<std::byte> input;
    std::vector<std::byte> output;
    DWORD limit = 0;  // the most bytes it may report
    bool underWay = false;
};

// Waits for the request's end, cancelling it first when told to, and checks what it reports.
void Finish(Request& request, bool cancel) {
    if (request.underWay) {
        if (cancel) {
            CancelIo(request.file);
        }
        DWORD bytes = 0;
        GetOverlappedResult(request.file, &request.overlapped, &bytes, TRUE);
        Check(bytes <= request.limit);
        Check(HasOverlappedIoCompleted(&request.overlapped));
    }
    CloseHandle(request.overlapped.hEvent);
}

void Start(Request& request, FuzzInput& in, std::uint8_t what) {
    request.overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL done = FALSE;
    if (what == 0) {
        std::uint8_t selector = in.U8();
        DWORD code = selector < std::size(DriverCodes) ? DriverCodes[selector] : in.U32();
        request.input = in.Bytes(in.U16() % (MaxLength + 1));
        request.output.resize(in.U16() % (MaxLength + 1));
        request.limit = static_cast<DWORD>(request.output.size());
        done = DeviceIoControl(request.file, code, request.input.data(),
                               static_cast<DWORD>(request.input.size()), request.output.data(),
                               request.limit, &bytes, &request.overlapped);
    } else if (what == 1) {
        request.output.resize(in.U16() % (MaxLength + 1));
        request.limit = static_cast<DWORD>(request.output.size());
        done = ReadFile(request.file, request.output.data(), request.limit, &bytes,
                        &request.overlapped);
    } else {
        request.input = in.Bytes(in.U16() % (MaxLength + 1));
        request.limit = static_cast<DWORD>(request.input.size());
        done = WriteFile(request.file, request.input.data(), request.limit, &bytes,
                         &request.overlapped);
    }
    if (done) {
        Check(bytes <= request.limit);
    }
    request.underWay = !done && GetLastError() == ERROR_IO_PENDING;
}

void ScriptDevice(SimulatedDevice& device, std::uint8_t setup, FuzzInput& in) {
    switch (setup & 0x07) {
        case 0:
            device.SetExchange(Exchange::Echo());
            break;
        case 1:
            device.SetExchange(Exchange::Reply(in.Bytes(in.U8() % 32)));
            break;
        case 2:
            device.SetExchange(Exchange::NoReply());
            break;
        case 3:
            device.SetExchange(Exchange::ShortReply(in.U8() % 16));
            break;
        case 4:
            device.SetExchange(Exchange::WriteError(ERROR_GEN_FAILURE));
            break;
        default:
            device.SetExchange(Exchange::ShortWrite(in.U8() % 16));
            break;
    }
    device.SetControlTiming(setup & 0x08 ? When::Later : When::AtOnce);
    device.SetTransferTiming(setup & 0x10 ? When::Later : When::AtOnce);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    auto host = std::make_shared<pelvane::driver::SimulatedHost>();
    auto module = host->AddDevice("module", pelvane::driver::ModuleDescriptors());
    ScriptDevice(*module, in.U8(), in);
    pelvane::driver::testing::InstallHost(host);

    HANDLE files[2] = {OpenFirstInstance(), OpenFirstInstance()};
    Check(files[0] != INVALID_HANDLE_VALUE && files[1] != INVALID_HANDLE_VALUE);

    std::vector<std::unique_ptr<Request>> underWay;
    for (int operations = 0; !in.Empty() && operations < 64; ++operations) {
        std::uint8_t op = in.U8();
        std::uint8_t what = op & 0x07;
        if (what == 3) {
            module->Unplug();
        } else if (what == 4) {
            module->Replug();
        } else if (what == 5) {
            for (auto& request : underWay) {
                Finish(*request, true);
            }
            underWay.clear();
        } else {
            auto request = std::make_unique<Request>();
            request->file = files[op >> 7];
            Start(*request, in, what > 5 ? 2 : what);
            if ((op & 0x08) && request->underWay && underWay.size() < MaxUnderWay) {
                underWay.push_back(std::move(request));
            } else {
                Finish(*request, true);
            }
        }
    }
    for (auto& request : underWay) {
        Finish(*request, true);
    }
    underWay.clear();
    CloseHandle(files[0]);
    CloseHandle(files[1]);
    // Closing the handles must have released every file, event and device list.
    Check(pelvane::winapi::testing::CountOpen().total() == 0);
    pelvane::driver::testing::ResetDriver();
    return 0;
}
