// switch-outputs MASK: sets the module's four outputs to MASK (bit 0 = output 1) through the
// installed DllPelvane; exits 0 when the module took the command, 1 when not, 2 on bad usage.
#include <DllPelvane.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long mask = argc == 2 ? std::strtoul(argv[1], &end, 0) : 0;
    if (argc != 2 || *end != '\0' || mask > 0x0F) {
        std::fprintf(stderr, "usage: switch-outputs MASK (0 to 15)\n");
        return 2;
    }
    const bool sent = OpenPelvane() && SendPelvane(static_cast<OutputMask>(mask));
    ClosePelvane();
    return sent ? 0 : 1;
}
