// libusb-1.0 loaded the first time it is called, as a Windows program delay-loads a DLL: a
// program that reaches the module through the service, or never reaches it, neither maps nor
// starts libusb and the udev library under it. Each libusb function that the driver's host and
// pelvanectl's diagnosis call is defined here, hidden like everything the build makes (private to
// the program or library that links it), as a call into libusb-1.0.so.0, opened on first use.
// Without that library, or a function of it, every call answers as libusb does for what it cannot
// do: libusb_init fails with LIBUSB_ERROR_NOT_SUPPORTED, and nothing else is reached.
#include <dlfcn.h>
#include <libusb.h>

#include <type_traits>

namespace {

void* Library() {
    static void* const library = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    return library;
}

// The real function of this name, looked up once; nullptr when libusb or the name is missing.
template <auto& Declared>
auto Real(const char* name) {
    using Pointer = std::add_pointer_t<std::remove_reference_t<decltype(Declared)>>;
    static const Pointer real = [name] {
        void* library = Library();
        return library == nullptr ? nullptr : reinterpret_cast<Pointer>(dlsym(library, name));
    }();
    return real;
}

template <auto& Declared, typename... Args>
auto Call(const char* name, Args... args) {
    const auto real = Real<Declared>(name);
    using Result = decltype(real(args...));
    if (real != nullptr) {
        return real(args...);
    }
    if constexpr (std::is_pointer_v<Result>) {
        return Result{nullptr};
    } else if constexpr (std::is_signed_v<Result>) {
        return Result{LIBUSB_ERROR_NOT_SUPPORTED};
    } else if constexpr (!std::is_void_v<Result>) {
        return Result{0};
    }
}

}  // namespace

// One definition per function: its declaration in libusb.h, and the names of its parameters.
#define PELVANE_DELAY_LOADED(result, name, parameters, arguments) \
    result LIBUSB_CALL name parameters {                          \
        return Call<name>(#name, PELVANE_UNPAREN arguments);      \
    }
#define PELVANE_UNPAREN(...) __VA_ARGS__

PELVANE_DELAY_LOADED(int, libusb_init, (libusb_context * *context), (context))
PELVANE_DELAY_LOADED(void, libusb_exit, (libusb_context * context), (context))
PELVANE_DELAY_LOADED(int, libusb_has_capability, (uint32_t capability), (capability))
PELVANE_DELAY_LOADED(int, libusb_handle_events, (libusb_context * context), (context))
PELVANE_DELAY_LOADED(void, libusb_interrupt_event_handler, (libusb_context * context), (context))
PELVANE_DELAY_LOADED(ssize_t, libusb_get_device_list,
                     (libusb_context * context, libusb_device*** list), (context, list))
PELVANE_DELAY_LOADED(void, libusb_free_device_list, (libusb_device * *list, int unreference),
                     (list, unreference))
PELVANE_DELAY_LOADED(uint8_t, libusb_get_bus_number, (libusb_device * device), (device))
PELVANE_DELAY_LOADED(uint8_t, libusb_get_device_address, (libusb_device * device), (device))
PELVANE_DELAY_LOADED(int, libusb_get_port_numbers,
                     (libusb_device * device, uint8_t* ports, int length), (device, ports, length))
PELVANE_DELAY_LOADED(int, libusb_get_device_descriptor,
                     (libusb_device * device, libusb_device_descriptor* descriptor),
                     (device, descriptor))
PELVANE_DELAY_LOADED(int, libusb_get_config_descriptor,
                     (libusb_device * device, uint8_t index, libusb_config_descriptor** config),
                     (device, index, config))
PELVANE_DELAY_LOADED(void, libusb_free_config_descriptor, (libusb_config_descriptor * config),
                     (config))
PELVANE_DELAY_LOADED(int, libusb_open, (libusb_device * device, libusb_device_handle** handle),
                     (device, handle))
PELVANE_DELAY_LOADED(void, libusb_close, (libusb_device_handle * handle), (handle))
PELVANE_DELAY_LOADED(libusb_device*, libusb_get_device, (libusb_device_handle * handle), (handle))
PELVANE_DELAY_LOADED(int, libusb_get_configuration,
                     (libusb_device_handle * handle, int* configuration), (handle, configuration))
PELVANE_DELAY_LOADED(int, libusb_set_configuration,
                     (libusb_device_handle * handle, int configuration), (handle, configuration))
PELVANE_DELAY_LOADED(int, libusb_claim_interface, (libusb_device_handle * handle, int number),
                     (handle, number))
PELVANE_DELAY_LOADED(int, libusb_release_interface, (libusb_device_handle * handle, int number),
                     (handle, number))
PELVANE_DELAY_LOADED(int, libusb_set_interface_alt_setting,
                     (libusb_device_handle * handle, int number, int alternate),
                     (handle, number, alternate))
PELVANE_DELAY_LOADED(int, libusb_clear_halt,
                     (libusb_device_handle * handle, unsigned char endpoint), (handle, endpoint))
PELVANE_DELAY_LOADED(int, libusb_kernel_driver_active, (libusb_device_handle * handle, int number),
                     (handle, number))
PELVANE_DELAY_LOADED(int, libusb_detach_kernel_driver, (libusb_device_handle * handle, int number),
                     (handle, number))
PELVANE_DELAY_LOADED(int, libusb_attach_kernel_driver, (libusb_device_handle * handle, int number),
                     (handle, number))
PELVANE_DELAY_LOADED(int, libusb_set_auto_detach_kernel_driver,
                     (libusb_device_handle * handle, int enable), (handle, enable))
PELVANE_DELAY_LOADED(libusb_transfer*, libusb_alloc_transfer, (int packets), (packets))
PELVANE_DELAY_LOADED(void, libusb_free_transfer, (libusb_transfer * transfer), (transfer))
PELVANE_DELAY_LOADED(int, libusb_submit_transfer, (libusb_transfer * transfer), (transfer))
PELVANE_DELAY_LOADED(int, libusb_cancel_transfer, (libusb_transfer * transfer), (transfer))
PELVANE_DELAY_LOADED(int, libusb_hotplug_register_callback,
                     (libusb_context * context, int events, int flags, int vendor, int product,
                      int device_class, libusb_hotplug_callback_fn callback, void* user_data,
                      libusb_hotplug_callback_handle* handle),
                     (context, events, flags, vendor, product, device_class, callback, user_data,
                      handle))
PELVANE_DELAY_LOADED(void, libusb_hotplug_deregister_callback,
                     (libusb_context * context, libusb_hotplug_callback_handle handle),
                     (context, handle))
