// The exported functions called from two threads at once. The library is made to be called
// from one thread at a time and keeps its library-wide state unlocked, so this shows only that
// sending from a second thread, while the first opens, sends and closes, does not bring the
// process down. Two threads opening at once are left out: both release and replace the same
// device object's interface detail, which frees it twice. It is labelled unit, not threaded:
// under ThreadSanitizer it would report the unlocked accesses, which are there by design.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace {

void OpenSendAndClose(unsigned seed, int calls) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int i = 0; i < calls; ++i) {
        int call = pick(random);
        if (call == 0) {
            OpenPelvane();
        } else if (call == 1) {
            ClosePelvane();
        } else {
            SendPelvane(static_cast<OutputMask>(call));
        }
    }
}

void SendOnly(int calls) {
    for (int i = 0; i < calls; ++i) {
        SendPelvane(static_cast<OutputMask>(i));
    }
}

TEST(TwoThreads, CallingAtOnceDoesNotCrash) {
    auto host = std::make_shared<pelvane::driver::SimulatedHost>();
    host->AddDevice("module", pelvane::driver::ModuleDescriptors());
    pelvane::driver::testing::InstallHost(host);

    std::thread first(OpenSendAndClose, 1u, 5000);
    std::thread second(SendOnly, 5000);
    first.join();
    second.join();

    ClosePelvane();
    pelvane::driver::testing::ResetDriver();
}

}  // namespace
