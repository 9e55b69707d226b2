// The pending opening: OpenPelvane on a thread of its own, its result or exception kept until
// the main window takes it.
#include "ModuleOpening.h"

#include "DllPelvane.h"

#include <future>

namespace {

// Set by StartModuleOpening, taken by ModuleOpened; both run on the program's main thread. A
// program that ends before taking it waits for the opening to end as it exits.
std::future<bool> Pending;

}  // namespace

void StartModuleOpening() {
    if (!Pending.valid()) {
        Pending = std::async(std::launch::async, [] { return OpenPelvane(); });
    }
}

bool ModuleOpened() {
    if (Pending.valid()) {
        return Pending.get();
    }
    return OpenPelvane();
}
