// raw-exchange: sends commands to the module straight through libusb, without the library, so
// the virtual module can be checked on its own. Prints one line per exchange.
//   raw-exchange [--read=N] MASK...
//                          each MASK (0 to 15) becomes one command, whose reply is read
//                          with a transfer of N bytes (1 to 64, 8 unless told); exit status 0
//                          when the module was found, 1 when it was not. A read that fails
//                          prints what it received all the same.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Print(const char* what, const unsigned char* bytes, int count) {
    std::printf("raw-exchange: %s", what);
    for (int i = 0; i < count; ++i) {
        std::printf(" %02X", bytes[i]);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::printf("raw-exchange: no USB\n");
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x0C70, 0x0000);
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
        std::printf("raw-exchange: no module\n");
        libusb_exit(context);
        return 1;
    }
    int first = 1;
    int readLength = 8;
    if (argc > 1 && std::strncmp(argv[1], "--read=", 7) == 0) {
        readLength = std::atoi(argv[1] + 7);
        first = 2;
    }
    if (readLength < 1 || readLength > 64) {
        std::printf("raw-exchange: bad read length\n");
        libusb_exit(context);
        return 1;
    }
    unsigned char frame[64] = {};
    for (int i = first; i < argc; ++i) {
        const unsigned mask = static_cast<unsigned>(std::atoi(argv[i]));
        frame[0] = 0x55;
        frame[1] = 0xAA;
        frame[2] = static_cast<unsigned char>((~mask << 4) | 0x0F);
        int moved = 0;
        int status = libusb_interrupt_transfer(handle, 0x02, frame, 8, &moved, 1000);
        if (status != 0 || moved != 8) {
            std::printf("raw-exchange: write failed: %s\n", libusb_error_name(status));
            continue;
        }
        status = libusb_interrupt_transfer(handle, 0x81, frame, readLength, &moved, 1000);
        if (status != 0) {
            std::printf("raw-exchange: read failed: %s\n", libusb_error_name(status));
            Print("received", frame, moved);
            continue;
        }
        Print("reply", frame, moved);
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return 0;
}
