// One command's round trip through real libusb on the virtual module (run this program under
// `virtual-module -- ...`): SendPelvane through the whole stack, against the same write and
// read made as two raw libusb_interrupt_transfer calls on the same emulated device.
#include <benchmark/benchmark.h>

#include <libusb.h>

#include "DllPelvane.h"
#include "send_loop.h"

namespace {

constexpr unsigned Timeout = 1000;

void BM_RawLibusbPair(benchmark::State& state) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        state.SkipWithError("libusb_init failed");
        return;
    }
    libusb_device_handle* module = libusb_open_device_with_vid_pid(context, 0x0C70, 0x0000);
    if (module == nullptr) {
        state.SkipWithError("no module: run this under virtual-module");
    } else if (libusb_set_configuration(module, 1) != LIBUSB_SUCCESS ||
               libusb_claim_interface(module, 0) != LIBUSB_SUCCESS) {
        state.SkipWithError("cannot claim the module's interface");
    } else {
        unsigned char frame[8] = {0x55, 0xAA, 0xFF};
        for (auto _ : state) {
            int written = 0;
            int read = 0;
            if (libusb_interrupt_transfer(module, 0x02, frame, sizeof frame, &written, Timeout) !=
                    LIBUSB_SUCCESS ||
                libusb_interrupt_transfer(module, 0x81, frame, sizeof frame, &read, Timeout) !=
                    LIBUSB_SUCCESS ||
                written != 8 || read != 8) {
                state.SkipWithError("transfer failed");
                break;
            }
        }
        libusb_release_interface(module, 0);
    }
    if (module != nullptr) {
        libusb_close(module);
    }
    libusb_exit(context);
}
BENCHMARK(BM_RawLibusbPair)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SendPelvaneLibusb(benchmark::State& state) {
    SendEveryMask(state, "OpenPelvane failed: run this under virtual-module");
}
BENCHMARK(BM_SendPelvaneLibusb)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
