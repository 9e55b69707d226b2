// A Windows console program that loads DllPelvane.dll, calls its three functions once each and
// prints what they returned, one line per call, so a script can check the DLL under wine.
#include <windows.h>

#include <cstdint>
#include <cstdio>

using OpenFunction = bool (*)();
using SendFunction = bool (*)(std::uint8_t);
using CloseFunction = void (*)();

int main() {
    HMODULE library = LoadLibraryA("DllPelvane.dll");
    if (library == nullptr) {
        std::printf("LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    // GetProcAddress hands back a generic function pointer; each name has the type declared.
    auto open = reinterpret_cast<OpenFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "OpenPelvane")));
    auto send = reinterpret_cast<SendFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "SendPelvane")));
    auto close = reinterpret_cast<CloseFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "ClosePelvane")));
    if (open == nullptr || send == nullptr || close == nullptr) {
        std::printf("missing export\n");
        return 1;
    }
    std::printf("OpenPelvane: %d\n", open() ? 1 : 0);
    std::printf("SendPelvane(5): %d\n", send(5) ? 1 : 0);
    close();
    std::printf("ClosePelvane: returned\n");
    std::fflush(stdout);
    FreeLibrary(library);
    return 0;
}
