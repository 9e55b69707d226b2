// The load benchmark's baseline: the median time of one SendPelvane on the virtual module (run
// under `virtual-module -- ...`), printed in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "DllPelvane.h"

int main() {
    constexpr int kSends = 500;
    if (!OpenPelvane()) {
        std::fputs("mqtt_send_median: no module: run this under virtual-module\n", stderr);
        return 1;
    }
    std::vector<double> micros;
    for (int i = 0; i < kSends; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!SendPelvane(static_cast<OutputMask>(i & 0x0F))) {
            std::fputs("mqtt_send_median: SendPelvane failed\n", stderr);
            return 1;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ClosePelvane();
    std::nth_element(micros.begin(), micros.begin() + kSends / 2, micros.end());
    std::printf("median_us %.1f\n", micros[kSends / 2]);
    return 0;
}
