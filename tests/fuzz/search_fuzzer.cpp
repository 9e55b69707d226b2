// Fuzzes the module's search and what follows it: devices report any device and configuration
// descriptor bytes, of any length, and the library opens, sends one command and closes.
//
// Input: the command's mask, a byte of device timings, then devices (at most 4) until the input
// ends, each as: device descriptor length (8 bits) and bytes, configuration count (0-3), and per
// configuration its length (16 bits) and bytes.
#include <pelvane/winapi_testing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "fuzz_input.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::DeviceDescriptors;
using pelvane::driver::When;
using pelvane::fuzz::FuzzInput;

constexpr int MaxDevices = 4;
constexpr std::size_t MaxConfigurationLength = 512;

DeviceDescriptors ReadDescriptors(FuzzInput& in) {
    DeviceDescriptors descriptors;
    descriptors.device = in.Bytes(in.U8());
    int configurations = in.U8() % 4;
    for (int i = 0; i < configurations; ++i) {
        descriptors.configurations.push_back(in.Bytes(in.U16() % (MaxConfigurationLength + 1)));
    }
    return descriptors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    OutputMask mask = in.U8();
    std::uint8_t timing = in.U8();
    auto host = std::make_shared<pelvane::driver::SimulatedHost>();
    for (int i = 0; i < MaxDevices && !in.Empty(); ++i) {
        auto device = host->AddDevice("dev" + std::to_string(i), ReadDescriptors(in));
        device->SetControlTiming(timing & (1 << i) ? When::Later : When::AtOnce);
        device->SetTransferTiming(timing & (0x10 << i) ? When::Later : When::AtOnce);
    }
    pelvane::driver::testing::InstallHost(host);

    OpenPelvane();
    SendPelvane(mask);
    ClosePelvane();
    // Whatever the descriptors said, closing leaves nothing open.
    if (pelvane::winapi::testing::CountOpen().total() != 0) {
        __builtin_trap();
    }
    pelvane::driver::testing::ResetDriver();
    return 0;
}
