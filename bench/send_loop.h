// The measured loop of the round-trip benchmarks: one SendPelvane per iteration on a module the
// caller's host provides, walking through every output mask.
#pragma once

#include <benchmark/benchmark.h>

#include "DllPelvane.h"

inline void SendEveryMask(benchmark::State& state, const char* whereTheModuleIs) {
    if (!OpenPelvane()) {
        state.SkipWithError(whereTheModuleIs);
    } else {
        OutputMask mask = 0;
        for (auto _ : state) {
            if (!SendPelvane(mask)) {
                state.SkipWithError("SendPelvane failed");
                break;
            }
            mask = static_cast<OutputMask>((mask + 1) & 0x0F);
        }
    }
    ClosePelvane();
}
