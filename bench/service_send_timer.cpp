// The measured program of the service's round-trip benchmark: opens the module, sends a few
// commands to warm up, then times N SendPelvane and prints the mean seconds per command. Where
// it reaches the module (in-process or through pelvaned) is the environment's choice.
//   service_send_timer N
#include "DllPelvane.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count <= 0 || !OpenPelvane()) {
        return 1;
    }
    OutputMask mask = 0;
    for (int i = 0; i < 10; ++i) {
        if (!SendPelvane(mask)) {
            return 2;
        }
        mask = static_cast<OutputMask>((mask + 1) & 0x0F);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (!SendPelvane(mask)) {
            return 2;
        }
        mask = static_cast<OutputMask>((mask + 1) & 0x0F);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ClosePelvane();
    std::printf("%.9f\n", seconds / count);
    return 0;
}
