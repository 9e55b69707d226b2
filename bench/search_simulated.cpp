// The module's search on the simulated host, as it grows with the number of instances: the
// module behind all the others, and no module at all. Each iteration is one OpenPelvane and
// the ClosePelvane that lets the next one search anew.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::SimulatedHost;

// `instances` devices, the last of them the module when `moduleLast`.
std::shared_ptr<SimulatedHost> MakeHost(int instances, bool moduleLast) {
    auto host = std::make_shared<SimulatedHost>();
    for (int i = 0; i < instances; ++i) {
        bool module = moduleLast && i == instances - 1;
        host->AddDevice("dev" + std::to_string(i), module
                                                       ? pelvane::driver::ModuleDescriptors()
                                                       : pelvane::driver::OtherDeviceDescriptors());
    }
    return host;
}

void Search(benchmark::State& state, bool moduleLast) {
    const int instances = static_cast<int>(state.range(0));
    pelvane::driver::testing::InstallHost(MakeHost(instances, moduleLast));
    for (auto _ : state) {
        bool found = OpenPelvane();
        ClosePelvane();
        if (found != moduleLast) {
            state.SkipWithError("the search did not end as the devices say");
            break;
        }
    }
    state.SetComplexityN(instances);
    pelvane::driver::testing::ResetDriver();
}

void BM_SearchModuleLast(benchmark::State& state) {
    Search(state, true);
}
void BM_SearchNoModule(benchmark::State& state) {
    Search(state, false);
}

// Up to 127 instances, the most the search looks at.
void InstanceCounts(benchmark::internal::Benchmark* benchmark) {
    benchmark->RangeMultiplier(2)
        ->Range(1, 64)
        ->Arg(96)
        ->Arg(127)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Complexity(benchmark::oN);
}
BENCHMARK(BM_SearchModuleLast)->Apply(InstanceCounts);
BENCHMARK(BM_SearchNoModule)->Apply(InstanceCounts);

}  // namespace
