// pelvane-client: drives DllPelvane from the command line, one step per argument, the way the
// program does; for the end-to-end tests and for trying the library by hand.
//   pelvane-client STEP...   open | send MASK | close | sleep MS
// Prints one line per step with its result and how long it took, e.g.
//   client: send 5 true (1 ms)
#include <DllPelvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void Report(const char* step, const char* result, Clock::time_point since) {
    std::printf("client: %s%s (%ld ms)\n", step, result, ElapsedMs(since));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const Clock::time_point start = Clock::now();
        if (std::strcmp(argv[i], "open") == 0) {
            Report("open", OpenPelvane() ? " true" : " false", start);
        } else if (std::strcmp(argv[i], "close") == 0) {
            ClosePelvane();
            Report("close", "", start);
        } else if (std::strcmp(argv[i], "send") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long mask = std::strtol(argv[++i], &end, 0);
            if (*end != '\0' || mask < 0 || mask > 0xFF) {
                std::fprintf(stderr, "pelvane-client: bad mask: %s\n", argv[i]);
                return 2;
            }
            char step[16];
            std::snprintf(step, sizeof step, "send %ld", mask);
            Report(step, SendPelvane(static_cast<OutputMask>(mask)) ? " true" : " false", start);
        } else if (std::strcmp(argv[i], "sleep") == 0 && i + 1 < argc) {
            // Lets a test act on the service or the module between two steps.
            const long ms = std::strtol(argv[++i], nullptr, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else {
            std::fprintf(stderr,
                         "usage: pelvane-client [open | send MASK | close | sleep MS]...\n");
            return 2;
        }
    }
    return 0;
}
