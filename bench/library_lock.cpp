// A SendPelvane that waits for the library lock while another thread keeps sending, against the
// same call alone, on a simulated module that takes a while to answer. Calls are served in
// arrival order, so the waiting call waits for the one under way and then makes its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::When;

// About a module's answer on a real bus: every transfer ends this long after it starts.
constexpr auto kTransferTime = std::chrono::milliseconds(1);

// Opens the library on a fresh simulated module, runs `measure`, closes it again.
template <typename Measure>
void OnSlowModule(benchmark::State& state, Measure&& measure) {
    auto host = std::make_shared<pelvane::driver::SimulatedHost>();
    auto module = host->AddDevice("module", pelvane::driver::ModuleDescriptors());
    module->SetTransferTiming(When::Later, kTransferTime);
    pelvane::driver::testing::InstallHost(host);
    if (OpenPelvane()) {
        measure();
    } else {
        state.SkipWithError("OpenPelvane failed on the simulated module");
    }
    ClosePelvane();
    pelvane::driver::testing::ResetDriver();
}

// One call at a time, as a program that switches the module now and then: each SendPelvane is
// timed from its start to its return, with a pause outside the library between calls, so that
// every call arrives while another thread may hold the lock.
void SendNowAndThen(benchmark::State& state) {
    OutputMask mask = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool sent = SendPelvane(mask);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!sent) {
            state.SkipWithError("SendPelvane failed");
            break;
        }
        mask = static_cast<OutputMask>((mask + 1) & 0x0F);
        std::this_thread::sleep_for(kTransferTime);
    }
}

void BM_SendPelvaneAlone(benchmark::State& state) {
    OnSlowModule(state, [&] { SendNowAndThen(state); });
}
BENCHMARK(BM_SendPelvaneAlone)->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SendPelvaneBehindASender(benchmark::State& state) {
    OnSlowModule(state, [&] {
        std::atomic<bool> stop{false};
        std::thread sender([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
                SendPelvane(0x0F);
            }
        });
        SendNowAndThen(state);
        stop = true;
        sender.join();
    });
}
BENCHMARK(BM_SendPelvaneBehindASender)->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
