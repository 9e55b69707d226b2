// The baseline of pelvanectl's benchmark: one command to the module straight through libusb, as
// a minimal program would make it (init, open by ids, claim, write 8 bytes, read 8, release,
// exit). With the argument "load" it ends at once, loaded with libusb; with "init" it only
// starts and stops libusb: each tells a share of the time.
#include <libusb.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "load") == 0) {
        return 0;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        return 1;
    }
    int status = 0;
    if (argc < 2 || std::strcmp(argv[1], "init") != 0) {
        libusb_device_handle* module = libusb_open_device_with_vid_pid(context, 0x0C70, 0x0000);
        unsigned char frame[8] = {0x55, 0xAA, 0xAF};
        int written = 0;
        int read = 0;
        status = module != nullptr && libusb_claim_interface(module, 0) == LIBUSB_SUCCESS &&
                         libusb_interrupt_transfer(module, 0x02, frame, 8, &written, 1000) == 0 &&
                         libusb_interrupt_transfer(module, 0x81, frame, 8, &read, 1000) == 0 &&
                         written == 8 && read == 8 && libusb_release_interface(module, 0) == 0
                     ? 0
                     : 2;
        if (module != nullptr) {
            libusb_close(module);
        }
    }
    libusb_exit(context);
    return status;
}
