// One command's round trip on the simulated host: SendPelvane through the library, the Windows
// API layer and the driver, against the same write and read made on the host's device directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "send_loop.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::Completion;
using pelvane::driver::DeviceDescriptors;
using pelvane::driver::EndpointInfo;
using pelvane::driver::SimulatedHost;
using pelvane::driver::UsbDevice;

// Waits for one completion; the simulated device completes at once, so this rarely waits.
class Done {
public:
    // Clears the flag before the device gets the callback, so a completion that arrives during the
    // call itself still counts. The callback holds a bare `this` and there is one result slot, so
    // the object must outlive the transfer, and each Callback() needs its Succeeded() before the
    // next.
    Completion Callback() {
        finished_.store(false);
        return [this](DWORD error, std::size_t bytes) {
            error_ = error;
            bytes_ = bytes;
            // Set last: a waiter that sees true also sees the error and byte count stored above.
            finished_.store(true);
            finished_.notify_one();
        };
    }
    // Blocks until the callback has run. A short transfer counts as failure even without an error:
    // 4 bytes where 8 are wanted gives false.
    bool Succeeded(std::size_t wanted) {
        finished_.wait(false);
        return error_ == ERROR_SUCCESS && bytes_ == wanted;
    }

private:
    std::atomic<bool> finished_{false};
    DWORD error_ = ERROR_SUCCESS;
    std::size_t bytes_ = 0;
};

void BM_RawTransferPair(benchmark::State& state) {
    auto host = std::make_shared<SimulatedHost>();
    host->AddDevice("module", pelvane::driver::ModuleDescriptors());
    std::shared_ptr<UsbDevice> device;
    Done done;
    EndpointInfo out;
    EndpointInfo in;
    if (host->Open("module", device) != ERROR_SUCCESS) {
        state.SkipWithError("cannot open the simulated module");
        return;
    }
    device->SetConfiguration(0, done.Callback());
    // Waited for here because the next Callback() reuses the same slot.
    bool configured = done.Succeeded(0);
    device->SelectInterface(0, 0, done.Callback());
    // In a USB endpoint address the top bit gives the direction: 0x02 is endpoint 2 out, 0x81
    // endpoint 1 in.
    if (!configured || !done.Succeeded(0) || !device->FindEndpoint(0x02, out) ||
        !device->FindEndpoint(0x81, in)) {
        state.SkipWithError("cannot configure the simulated module");
        return;
    }
    // The other five bytes are zero. The same buffer also receives the answer.
    std::byte frame[8] = {std::byte{0x55}, std::byte{0xAA}, std::byte{0xFF}};
    for (auto _ : state) {
        device->Submit(out, frame, done.Callback());
        bool written = done.Succeeded(sizeof frame);
        device->Submit(in, frame, done.Callback());
        if (!written || !done.Succeeded(sizeof frame)) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_RawTransferPair)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SendPelvane(benchmark::State& state) {
    auto host = std::make_shared<SimulatedHost>();
    host->AddDevice("module", pelvane::driver::ModuleDescriptors());
    // The simulated host must be in place before SendEveryMask opens the library.
    pelvane::driver::testing::InstallHost(host);
    SendEveryMask(state, "OpenPelvane failed on the simulated module");
    pelvane::driver::testing::ResetDriver();
}
BENCHMARK(BM_SendPelvane)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
