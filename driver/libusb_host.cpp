// The libusb host: devices from libusb's device list, opened with libusb_open, transfers through
// libusb's asynchronous API, completed on the host's event thread.
#include "libusb_host.h"

#include "usb_place.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace pelvane::driver {

DWORD ToWindowsError(LibusbResult kind, int status) {
    if (kind == LibusbResult::Transfer) {
        switch (status) {
            case LIBUSB_TRANSFER_COMPLETED:
                return ERROR_SUCCESS;
            case LIBUSB_TRANSFER_TIMED_OUT:
                return ERROR_SEM_TIMEOUT;
            case LIBUSB_TRANSFER_CANCELLED:
                return ERROR_OPERATION_ABORTED;
            case LIBUSB_TRANSFER_NO_DEVICE:
                return ERROR_DEVICE_NOT_CONNECTED;
            case LIBUSB_TRANSFER_OVERFLOW:
                return ERROR_MORE_DATA;
            case LIBUSB_TRANSFER_STALL:
            case LIBUSB_TRANSFER_ERROR:
            default:
                return ERROR_GEN_FAILURE;
        }
    }
    switch (status) {
        case LIBUSB_SUCCESS:
            return ERROR_SUCCESS;
        case LIBUSB_ERROR_INVALID_PARAM:
            return ERROR_INVALID_PARAMETER;
        case LIBUSB_ERROR_ACCESS:
            return ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_NO_DEVICE:
            return ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_NOT_FOUND:
            return ERROR_NOT_FOUND;
        case LIBUSB_ERROR_BUSY:
            return ERROR_BUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return ERROR_MORE_DATA;
        case LIBUSB_ERROR_INTERRUPTED:
            return ERROR_OPERATION_ABORTED;
        case LIBUSB_ERROR_NO_MEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_OTHER:
        default:
            return ERROR_GEN_FAILURE;
    }
}

void RunEventLoop(const std::atomic<bool>& stopping, const std::function<int()>& handleEvents,
                  const std::function<void()>& rest) {
    while (!stopping) {
        const int status = handleEvents();
        if (status != LIBUSB_SUCCESS && status != LIBUSB_ERROR_INTERRUPTED) {
            rest();
        }
    }
}

namespace {

// A standard request, device to host, addressed to the device.
constexpr std::uint8_t kGetDescriptorRequestType = 0x80;
// A control transfer the device never answers ends after this long, as in the usual USB stacks,
// so that no request can hold a handle for ever.
constexpr unsigned kControlTimeoutMs = 5000;
// How long the event thread rests after libusb_handle_events failed, so that a failure that
// persists does not spin a core.
constexpr auto kEventFailurePause = std::chrono::milliseconds(10);
// A device pulled out usually makes the controller end the transfer under way with an error
// (EPROTO, EILSEQ, ETIME) before its hub has noticed and the device has left. A transfer error
// is held back this long, unless the device is seen leaving first, so that the caller learns
// that it left instead of a failure of the device.
constexpr auto kDepartureWait = std::chrono::milliseconds(500);

DWORD FromCall(int status) {
    return ToWindowsError(LibusbResult::Call, status);
}

class LibusbDevice;

// The libusb context, its event thread and the devices open on it; shared by the host and every
// device it opened, so that libusb stops only after the last of them is gone.
class Context {
public:
    // Null when libusb cannot start here.
    static std::shared_ptr<Context> Start();
    ~Context();

    libusb_context* get() const { return context_; }
    void Track(LibusbDevice* device);
    void Untrack(LibusbDevice* device);

private:
    explicit Context(libusb_context* context) : context_(context) {}
    void HandleEvents();
    static int OnDeviceLeft(libusb_context*, libusb_device* device, libusb_hotplug_event,
                            void* self);

    libusb_context* const context_;
    std::atomic<bool> stopping_{false};
    std::thread events_;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    std::mutex mutex_;
    std::set<LibusbDevice*> devices_;
};

// One transfer; libusb's record is freed with it. Kept alive by the device while under way.
class LibusbTransfer : public UsbTransfer {
public:
    LibusbTransfer(LibusbDevice& owner, libusb_transfer* raw, Completion completion)
        : device(owner), transfer(raw), done(std::move(completion)) {}
    ~LibusbTransfer() override { libusb_free_transfer(transfer); }

    LibusbDevice& device;
    libusb_transfer* const transfer;
    Completion done;
    bool finished = false;  // guarded by the device's mutex
    // When the transfer fills a buffer of the host's own (a control transfer's setup packet and
    // data, or an IN transfer rounded up to whole packets): the buffer, where in it the data
    // starts, and the caller's room that the data is copied to. `own` is empty otherwise.
    std::vector<unsigned char> own;
    std::size_t ownOffset = 0;
    std::span<std::byte> out;
};

class LibusbDevice : public UsbDevice {
public:
    LibusbDevice(std::shared_ptr<Context> context, libusb_device_handle* handle,
                 const libusb_device_descriptor& descriptor,
                 std::vector<libusb_config_descriptor*> configurations)
        : context_(std::move(context)),
          handle_(handle),
          device_(libusb_get_device(handle)),
          descriptor_(descriptor),
          configurations_(std::move(configurations)),
          claimDetaches_(libusb_set_auto_detach_kernel_driver(handle, 0) == LIBUSB_SUCCESS) {
        context_->Track(this);
    }

    ~LibusbDevice() override {
        context_->Untrack(this);
        {
            std::unique_lock lock(mutex_);
            for (const auto& transfer : inFlight_) {
                if (!transfer->finished) {
                    libusb_cancel_transfer(transfer->transfer);
                }
            }
            {
                // A transfer error held back is delivered at once.
                std::lock_guard settle(settleMutex_);
                settleStop_ = true;
                settleChanged_.notify_all();
            }
            // Every transfer ends through its callback on the event thread; libusb must not be
            // left with a transfer whose handle is closed.
            drained_.wait(lock, [this] { return inFlight_.empty(); });
        }
        if (settler_.joinable()) {
            settler_.join();
        }
        for (const auto& [number, setting] : claimed_) {
            libusb_release_interface(handle_, number);
        }
        // The kernel drivers this device took the interfaces from get them back.
        for (std::uint8_t number : detached_) {
            libusb_attach_kernel_driver(handle_, number);
        }
        libusb_close(handle_);
        for (libusb_config_descriptor* configuration : configurations_) {
            libusb_free_config_descriptor(configuration);
        }
    }

    void ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                        std::span<std::byte> out, Completion done) override;
    void SetConfiguration(std::uint8_t configurationIndex, Completion done) override;
    void SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                         Completion done) override;
    bool FindEndpoint(std::uint8_t address, EndpointInfo& endpoint) override;
    std::shared_ptr<UsbTransfer> Submit(const EndpointInfo& endpoint, std::span<std::byte> data,
                                        Completion done) override;
    void Cancel(UsbTransfer& transfer) override;
    bool Connected() const override { return connected_; }
    bool TookKernelDriver() const override { return tookKernelDriver_; }

    libusb_device* device() const { return device_; }

    // The device left: what is under way is cancelled, and it completes as not connected.
    void Left() {
        MarkGone();
        std::lock_guard lock(mutex_);
        for (const auto& transfer : inFlight_) {
            if (!transfer->finished) {
                libusb_cancel_transfer(transfer->transfer);
            }
        }
    }

    static void LIBUSB_CALL TransferEnded(libusb_transfer* raw);

private:
    // The error of a call, noting that the device has left when libusb says so.
    DWORD Check(int status) {
        if (status == LIBUSB_ERROR_NO_DEVICE) {
            MarkGone();
        }
        return FromCall(status);
    }
    // Notes that the device has left, and tells a transfer error held back.
    void MarkGone() {
        connected_ = false;
        std::lock_guard settle(settleMutex_);
        settleChanged_.notify_all();
    }
    // Delivers a transfer's result and lets the device go once none is under way.
    void Finish(const std::shared_ptr<LibusbTransfer>& transfer, DWORD error, std::size_t bytes);
    // Holds a transfer error back until the device is seen leaving or kDepartureWait has passed,
    // then delivers it on the settler's thread (as not connected when the device left).
    void Settle(std::shared_ptr<LibusbTransfer> transfer, DWORD error, std::size_t bytes);
    void RunSettler();
    DWORD Start(const std::shared_ptr<LibusbTransfer>& transfer);
    // With mutex_ held.
    const libusb_interface_descriptor* Setting(std::uint8_t interfaceNumber,
                                               std::uint8_t alternateSetting) const;
    // The configuration the device has now, asked of it: null when it has none that we know.
    DWORD ActiveConfiguration(const libusb_config_descriptor*& active);
    // Takes the interface from the kernel driver bound to it, if any, and notes it to give back.
    // A kernel driver counts as a claim: while it is there the interface cannot be claimed, nor
    // the configuration changed. With setup_ held.
    void DetachKernelDriver(std::uint8_t interfaceNumber);
    // Claims the interface, taking it from its kernel driver, if any, in the same step where
    // usbfs can (DISCONNECT_CLAIM), so that nothing binds to it in between. With setup_ held.
    DWORD Claim(std::uint8_t interfaceNumber);
    // Clears the halt that a STALL left on `address`, if any; the error of doing so.
    DWORD ClearHalt(std::uint8_t address);

    const std::shared_ptr<Context> context_;
    libusb_device_handle* const handle_;
    libusb_device* const device_;
    const libusb_device_descriptor descriptor_;
    const std::vector<libusb_config_descriptor*> configurations_;
    const bool claimDetaches_;
    std::atomic<bool> connected_{true};

    // Serializes the configuration requests, which block in the kernel; never taken on the
    // event thread, and mutex_ is never held while waiting for it or in a blocking call.
    std::mutex setup_;
    std::vector<std::uint8_t> detached_;  // interfaces taken from a kernel driver (setup_)
    // Whether detached_ holds any, for readers that may not wait for setup_.
    std::atomic<bool> tookKernelDriver_{false};

    std::mutex mutex_;
    std::condition_variable drained_;
    std::set<std::shared_ptr<LibusbTransfer>> inFlight_;
    int activeConfiguration_ = -1;                  // index into configurations_
    std::map<std::uint8_t, std::uint8_t> claimed_;  // interface number -> selected setting
    std::set<std::uint8_t> halted_;                 // endpoints whose last transfer stalled

    // Transfer errors held back, oldest first, and the thread that delivers them, started with
    // the first one.
    struct Settling {
        std::shared_ptr<LibusbTransfer> transfer;
        DWORD error;
        std::size_t bytes;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex settleMutex_;
    std::condition_variable settleChanged_;
    std::deque<Settling> settling_;
    bool settleStop_ = false;
    std::thread settler_;
};

void Put16(std::vector<std::byte>& out, std::uint16_t value) {
    out.push_back(static_cast<std::byte>(value & 0xFF));
    out.push_back(static_cast<std::byte>(value >> 8));
}

void PutBytes(std::vector<std::byte>& out, const unsigned char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
        out.push_back(static_cast<std::byte>(bytes[i]));
    }
}

std::vector<std::byte> DeviceDescriptorBytes(const libusb_device_descriptor& d) {
    std::vector<std::byte> out;
    for (std::uint8_t byte : {d.bLength, d.bDescriptorType}) {
        out.push_back(static_cast<std::byte>(byte));
    }
    Put16(out, d.bcdUSB);
    for (std::uint8_t byte :
         {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0}) {
        out.push_back(static_cast<std::byte>(byte));
    }
    Put16(out, d.idVendor);
    Put16(out, d.idProduct);
    Put16(out, d.bcdDevice);
    for (std::uint8_t byte : {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations}) {
        out.push_back(static_cast<std::byte>(byte));
    }
    return out;
}

// The configuration descriptor in USB standard layout, rebuilt from libusb's parse of what the
// device reported: descriptors libusb does not know are kept in the `extra` bytes, in order.
std::vector<std::byte> ConfigurationBytes(const libusb_config_descriptor& c) {
    std::vector<std::byte> out;
    out.push_back(std::byte{LIBUSB_DT_CONFIG_SIZE});
    out.push_back(std::byte{LIBUSB_DT_CONFIG});
    Put16(out, 0);  // the total length, once known
    for (std::uint8_t byte :
         {c.bNumInterfaces, c.bConfigurationValue, c.iConfiguration, c.bmAttributes, c.MaxPower}) {
        out.push_back(static_cast<std::byte>(byte));
    }
    PutBytes(out, c.extra, c.extra_length);
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface& interface = c.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& s = interface.altsetting[a];
            for (std::uint8_t byte :
                 {std::uint8_t{LIBUSB_DT_INTERFACE_SIZE}, std::uint8_t{LIBUSB_DT_INTERFACE},
                  s.bInterfaceNumber, s.bAlternateSetting, s.bNumEndpoints, s.bInterfaceClass,
                  s.bInterfaceSubClass, s.bInterfaceProtocol, s.iInterface}) {
                out.push_back(static_cast<std::byte>(byte));
            }
            PutBytes(out, s.extra, s.extra_length);
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& p = s.endpoint[e];
                // Audio endpoints carry two more bytes.
                const bool audio = p.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
                out.push_back(static_cast<std::byte>(audio ? LIBUSB_DT_ENDPOINT_AUDIO_SIZE
                                                           : LIBUSB_DT_ENDPOINT_SIZE));
                out.push_back(std::byte{LIBUSB_DT_ENDPOINT});
                out.push_back(static_cast<std::byte>(p.bEndpointAddress));
                out.push_back(static_cast<std::byte>(p.bmAttributes));
                Put16(out, p.wMaxPacketSize);
                out.push_back(static_cast<std::byte>(p.bInterval));
                if (audio) {
                    out.push_back(static_cast<std::byte>(p.bRefresh));
                    out.push_back(static_cast<std::byte>(p.bSynchAddress));
                }
                PutBytes(out, p.extra, p.extra_length);
            }
        }
    }
    const auto total = static_cast<std::uint16_t>(out.size());
    out[2] = static_cast<std::byte>(total & 0xFF);
    out[3] = static_cast<std::byte>(total >> 8);
    return out;
}

void CopyOut(const std::vector<std::byte>& bytes, std::span<std::byte> out, Completion& done) {
    const std::size_t count = std::min(bytes.size(), out.size());
    std::copy_n(bytes.begin(), count, out.begin());
    done(ERROR_SUCCESS, count);
}

void LibusbDevice::ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                  std::span<std::byte> out, Completion done) {
    if (!connected_) {
        done(ERROR_DEVICE_NOT_CONNECTED, 0);
        return;
    }
    if (type == LIBUSB_DT_DEVICE) {
        CopyOut(DeviceDescriptorBytes(descriptor_), out, done);
        return;
    }
    if (type == LIBUSB_DT_CONFIG && index < configurations_.size()) {
        CopyOut(ConfigurationBytes(*configurations_[index]), out, done);
        return;
    }
    // Any other descriptor is asked of the device itself.
    libusb_transfer* raw = libusb_alloc_transfer(0);
    if (raw == nullptr) {
        done(ERROR_NOT_ENOUGH_MEMORY, 0);
        return;
    }
    auto transfer = std::make_shared<LibusbTransfer>(*this, raw, std::move(done));
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(out.size(), 0xFFFF));
    transfer->own.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
    transfer->ownOffset = LIBUSB_CONTROL_SETUP_SIZE;
    transfer->out = out.first(length);
    libusb_fill_control_setup(transfer->own.data(), kGetDescriptorRequestType,
                              LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<std::uint16_t>(type << 8 | index), language, length);
    libusb_fill_control_transfer(raw, handle_, transfer->own.data(), &LibusbDevice::TransferEnded,
                                 transfer.get(), kControlTimeoutMs);
    Start(transfer);
}

void LibusbDevice::SetConfiguration(std::uint8_t configurationIndex, Completion done) {
    if (!connected_) {
        done(ERROR_DEVICE_NOT_CONNECTED, 0);
        return;
    }
    if (configurationIndex >= configurations_.size()) {
        done(ERROR_INVALID_PARAMETER, 0);
        return;
    }
    const libusb_config_descriptor* wanted = configurations_[configurationIndex];
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard setup(setup_);
        const libusb_config_descriptor* active = nullptr;
        error = ActiveConfiguration(active);
        // Setting the active configuration again would fail while any interface is claimed
        // (by a kernel driver too), and would change nothing.
        if (error == ERROR_SUCCESS && active != wanted) {
            for (int i = 0; active != nullptr && i < active->bNumInterfaces; ++i) {
                if (active->interface[i].num_altsetting > 0) {
                    DetachKernelDriver(active->interface[i].altsetting[0].bInterfaceNumber);
                }
            }
            std::map<std::uint8_t, std::uint8_t> claimed;
            {
                std::lock_guard lock(mutex_);
                claimed.swap(claimed_);
            }
            // The interfaces of the old configuration go with it.
            for (const auto& [number, setting] : claimed) {
                libusb_release_interface(handle_, number);
            }
            error = Check(libusb_set_configuration(handle_, wanted->bConfigurationValue));
        }
        if (error == ERROR_SUCCESS) {
            std::lock_guard lock(mutex_);
            activeConfiguration_ = configurationIndex;
        }
    }
    done(error, 0);
}

const libusb_interface_descriptor* LibusbDevice::Setting(std::uint8_t interfaceNumber,
                                                         std::uint8_t alternateSetting) const {
    if (activeConfiguration_ < 0) {
        return nullptr;
    }
    const libusb_config_descriptor& c = *configurations_[activeConfiguration_];
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        for (int a = 0; a < c.interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& s = c.interface[i].altsetting[a];
            if (s.bInterfaceNumber == interfaceNumber && s.bAlternateSetting == alternateSetting) {
                return &s;
            }
        }
    }
    return nullptr;
}

void LibusbDevice::SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                   Completion done) {
    if (!connected_) {
        done(ERROR_DEVICE_NOT_CONNECTED, 0);
        return;
    }
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard setup(setup_);
        bool known = false;
        bool claimed = false;
        {
            std::lock_guard lock(mutex_);
            known = activeConfiguration_ >= 0;
        }
        if (!known) {
            // Configured before this device was opened: take the configuration it has.
            const libusb_config_descriptor* active = nullptr;
            error = ActiveConfiguration(active);
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < configurations_.size(); ++i) {
                if (configurations_[i] == active) {
                    activeConfiguration_ = static_cast<int>(i);
                }
            }
        }
        if (error == ERROR_SUCCESS) {
            std::lock_guard lock(mutex_);
            if (Setting(interfaceNumber, alternateSetting) == nullptr) {
                error = ERROR_NOT_FOUND;
            }
            claimed = claimed_.count(interfaceNumber) != 0;
        }
        if (error == ERROR_SUCCESS && !claimed) {
            error = Claim(interfaceNumber);
            if (error == ERROR_SUCCESS) {
                std::lock_guard lock(mutex_);
                claimed_[interfaceNumber] = alternateSetting;
            }
        }
        if (error == ERROR_SUCCESS) {
            error =
                Check(libusb_set_interface_alt_setting(handle_, interfaceNumber, alternateSetting));
        }
        if (error == ERROR_SUCCESS) {
            std::lock_guard lock(mutex_);
            claimed_[interfaceNumber] = alternateSetting;
        }
    }
    done(error, 0);
}

DWORD LibusbDevice::ActiveConfiguration(const libusb_config_descriptor*& active) {
    active = nullptr;
    int value = 0;
    const DWORD error = Check(libusb_get_configuration(handle_, &value));
    for (const libusb_config_descriptor* configuration : configurations_) {
        if (error == ERROR_SUCCESS && configuration->bConfigurationValue == value) {
            active = configuration;
        }
    }
    return error;
}

void LibusbDevice::DetachKernelDriver(std::uint8_t interfaceNumber) {
    if (libusb_kernel_driver_active(handle_, interfaceNumber) == 1 &&
        libusb_detach_kernel_driver(handle_, interfaceNumber) == LIBUSB_SUCCESS) {
        detached_.push_back(interfaceNumber);
        tookKernelDriver_ = true;
    }
}

DWORD LibusbDevice::Claim(std::uint8_t interfaceNumber) {
    if (!claimDetaches_) {
        DetachKernelDriver(interfaceNumber);
        return Check(libusb_claim_interface(handle_, interfaceNumber));
    }
    const bool driverBound = libusb_kernel_driver_active(handle_, interfaceNumber) == 1;
    // Only for this claim: a release must not give the driver back, which the device's end
    // does, nor may a release before a new configuration, which usbfs would then refuse.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    const DWORD error = Check(libusb_claim_interface(handle_, interfaceNumber));
    libusb_set_auto_detach_kernel_driver(handle_, 0);
    // Noted even when the claim failed after the driver had let go of the interface.
    if (driverBound && libusb_kernel_driver_active(handle_, interfaceNumber) != 1) {
        detached_.push_back(interfaceNumber);
        tookKernelDriver_ = true;
    }
    return error;
}

DWORD LibusbDevice::ClearHalt(std::uint8_t address) {
    {
        std::lock_guard lock(mutex_);
        if (halted_.count(address) == 0) {
            return ERROR_SUCCESS;
        }
    }
    const DWORD error = Check(libusb_clear_halt(handle_, address));
    if (error == ERROR_SUCCESS) {
        std::lock_guard lock(mutex_);
        halted_.erase(address);
    }
    return error;
}

bool LibusbDevice::FindEndpoint(std::uint8_t address, EndpointInfo& endpoint) {
    std::lock_guard lock(mutex_);
    for (const auto& [number, setting] : claimed_) {
        const libusb_interface_descriptor* s = Setting(number, setting);
        for (int e = 0; s != nullptr && e < s->bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& p = s->endpoint[e];
            if (p.bEndpointAddress != address) {
                continue;
            }
            endpoint = DecodeEndpoint(address, p.bmAttributes, p.wMaxPacketSize, number);
            return true;
        }
    }
    return false;
}

std::shared_ptr<UsbTransfer> LibusbDevice::Submit(const EndpointInfo& endpoint,
                                                  std::span<std::byte> data, Completion done) {
    if (!connected_) {
        done(ERROR_DEVICE_NOT_CONNECTED, 0);
        return nullptr;
    }
    if (endpoint.type != EndpointType::Bulk && endpoint.type != EndpointType::Interrupt) {
        done(ERROR_NOT_SUPPORTED, 0);
        return nullptr;
    }
    // An IN transfer asks for whole packets: a device may always send a full one, and a packet
    // that does not fit would be an overflow that loses it.
    const bool in = (endpoint.address & LIBUSB_ENDPOINT_IN) != 0;
    const std::size_t packet = endpoint.maxPacketSize;
    const std::size_t size =
        in && packet > 0 ? (data.size() + packet - 1) / packet * packet : data.size();
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        done(ERROR_INVALID_PARAMETER, 0);
        return nullptr;
    }
    // The endpoint's last transfer stalled: none gets through until the halt is cleared, and
    // no request the driver serves can do it, so the host does, here and off the event thread.
    if (const DWORD error = ClearHalt(endpoint.address); error != ERROR_SUCCESS) {
        done(error, 0);
        return nullptr;
    }
    libusb_transfer* raw = libusb_alloc_transfer(0);
    if (raw == nullptr) {
        done(ERROR_NOT_ENOUGH_MEMORY, 0);
        return nullptr;
    }
    auto transfer = std::make_shared<LibusbTransfer>(*this, raw, std::move(done));
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    if (size != data.size()) {
        transfer->own.assign(size, 0);
        transfer->out = data;
        bytes = transfer->own.data();
    }
    const int length = static_cast<int>(size);
    // No time-out here: the driver's caller waits and cancels as it sees fit.
    if (endpoint.type == EndpointType::Interrupt) {
        libusb_fill_interrupt_transfer(raw, handle_, endpoint.address, bytes, length,
                                       &LibusbDevice::TransferEnded, transfer.get(), 0);
    } else {
        libusb_fill_bulk_transfer(raw, handle_, endpoint.address, bytes, length,
                                  &LibusbDevice::TransferEnded, transfer.get(), 0);
    }
    if (Start(transfer) != ERROR_SUCCESS) {
        return nullptr;
    }
    return transfer;
}

DWORD LibusbDevice::Start(const std::shared_ptr<LibusbTransfer>& transfer) {
    int status;
    {
        // Under the lock, so that the callback, which takes it too, finds the transfer listed.
        std::lock_guard lock(mutex_);
        inFlight_.insert(transfer);
        status = libusb_submit_transfer(transfer->transfer);
        if (status != LIBUSB_SUCCESS) {
            inFlight_.erase(transfer);
        }
    }
    if (status == LIBUSB_SUCCESS) {
        return ERROR_SUCCESS;
    }
    const DWORD error = Check(status);
    transfer->done(error, 0);
    return error;
}

void LibusbDevice::Cancel(UsbTransfer& transfer) {
    auto& mine = static_cast<LibusbTransfer&>(transfer);
    std::lock_guard lock(mutex_);
    if (!mine.finished) {
        libusb_cancel_transfer(mine.transfer);
    }
}

void LIBUSB_CALL LibusbDevice::TransferEnded(libusb_transfer* raw) {
    auto* transfer = static_cast<LibusbTransfer*>(raw->user_data);
    LibusbDevice& device = transfer->device;
    std::shared_ptr<LibusbTransfer> kept;
    {
        std::lock_guard lock(device.mutex_);
        transfer->finished = true;
        auto it = std::find_if(device.inFlight_.begin(), device.inFlight_.end(),
                               [transfer](const auto& t) { return t.get() == transfer; });
        kept = *it;
        // Noted before the caller learns of the failure, so that its next transfer clears it.
        if (raw->status == LIBUSB_TRANSFER_STALL && raw->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
            device.halted_.insert(raw->endpoint);
        }
    }
    if (raw->status == LIBUSB_TRANSFER_NO_DEVICE) {
        device.MarkGone();
    }
    DWORD error = ToWindowsError(LibusbResult::Transfer, raw->status);
    if (error == ERROR_OPERATION_ABORTED && !device.connected_) {
        error = ERROR_DEVICE_NOT_CONNECTED;
    }
    std::size_t bytes = static_cast<std::size_t>(std::max(raw->actual_length, 0));
    if (!transfer->own.empty()) {
        // More than the caller asked for: it gets what fits, and learns that more came.
        if (bytes > transfer->out.size()) {
            bytes = transfer->out.size();
            if (error == ERROR_SUCCESS) {
                error = ERROR_MORE_DATA;
            }
        }
        if (bytes > 0) {
            std::memcpy(transfer->out.data(), transfer->own.data() + transfer->ownOffset, bytes);
        }
    }
    if (raw->status == LIBUSB_TRANSFER_ERROR && device.connected_) {
        device.Settle(std::move(kept), error, bytes);
        return;
    }
    device.Finish(kept, error, bytes);
}

void LibusbDevice::Finish(const std::shared_ptr<LibusbTransfer>& transfer, DWORD error,
                          std::size_t bytes) {
    transfer->done(error, bytes);
    // Only now may the device go: its completions have all been delivered.
    std::lock_guard lock(mutex_);
    inFlight_.erase(transfer);
    drained_.notify_all();
}

void LibusbDevice::Settle(std::shared_ptr<LibusbTransfer> transfer, DWORD error,
                          std::size_t bytes) {
    std::lock_guard settle(settleMutex_);
    settling_.push_back(
        {std::move(transfer), error, bytes, std::chrono::steady_clock::now() + kDepartureWait});
    if (!settler_.joinable()) {
        settler_ = std::thread([this] { RunSettler(); });
    }
    settleChanged_.notify_all();
}

void LibusbDevice::RunSettler() {
    std::unique_lock settle(settleMutex_);
    while (true) {
        if (settling_.empty()) {
            if (settleStop_) {
                return;
            }
            settleChanged_.wait(settle);
            continue;
        }
        Settling& oldest = settling_.front();
        if (connected_ && !settleStop_ && std::chrono::steady_clock::now() < oldest.until) {
            settleChanged_.wait_until(settle, oldest.until);
            continue;
        }
        Settling ended = std::move(oldest);
        settling_.pop_front();
        settle.unlock();
        Finish(ended.transfer, connected_ ? ended.error : ERROR_DEVICE_NOT_CONNECTED, ended.bytes);
        settle.lock();
    }
}

std::shared_ptr<Context> Context::Start() {
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != LIBUSB_SUCCESS) {
        return nullptr;
    }
    std::shared_ptr<Context> context(new Context(raw));
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
        libusb_hotplug_register_callback(
            raw, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            &Context::OnDeviceLeft, context.get(), &context->hotplugHandle_) == LIBUSB_SUCCESS) {
        context->hotplug_ = true;
    }
    context->events_ = std::thread([c = context.get()] { c->HandleEvents(); });
    return context;
}

Context::~Context() {
    stopping_ = true;
    // Wakes the event thread out of libusb's poll; it then sees that it is to stop.
    libusb_interrupt_event_handler(context_);
    events_.join();
    if (hotplug_) {
        libusb_hotplug_deregister_callback(context_, hotplugHandle_);
    }
    libusb_exit(context_);
}

void Context::HandleEvents() {
    RunEventLoop(
        stopping_, [this] { return libusb_handle_events(context_); }, RestAfterEventFailure);
}

void Context::Track(LibusbDevice* device) {
    std::lock_guard lock(mutex_);
    devices_.insert(device);
}

void Context::Untrack(LibusbDevice* device) {
    std::lock_guard lock(mutex_);
    devices_.erase(device);
}

int LIBUSB_CALL Context::OnDeviceLeft(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                      void* self) {
    auto* context = static_cast<Context*>(self);
    std::lock_guard lock(context->mutex_);
    for (LibusbDevice* open : context->devices_) {
        if (open->device() == device) {
            open->Left();
        }
    }
    return 0;  // stay registered
}

struct Address {
    int bus;
    int address;
    auto operator<=>(const Address&) const = default;
};

std::string NameOf(Address a) {
    return "usb-" + std::to_string(a.bus) + "-" + std::to_string(a.address);
}

// A device is offered when this process may read and write its usbfs node; on a desktop a
// udev rule grants that to the user at the seat.
bool MayOpen(Address a) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", a.bus, a.address);
    return access(node, R_OK | W_OK) == 0;
}

class LibusbHost : public UsbHost {
public:
    explicit LibusbHost(std::shared_ptr<Context> context) : context_(std::move(context)) {}

    std::vector<std::string> ListDevices() override {
        std::vector<Address> found;
        ForEachDevice([&](libusb_device*, Address a) {
            if (MayOpen(a)) {
                found.push_back(a);
            }
            return false;
        });
        std::sort(found.begin(), found.end());
        std::vector<std::string> names;
        names.reserve(found.size());
        for (Address a : found) {
            names.push_back(NameOf(a));
        }
        return names;
    }

    DWORD Open(const std::string& name, std::shared_ptr<UsbDevice>& device) override {
        DWORD error = ERROR_FILE_NOT_FOUND;
        ForEachDevice([&](libusb_device* candidate, Address a) {
            if (NameOf(a) != name) {
                return false;
            }
            error = MayOpen(a) ? OpenDevice(candidate, device) : ERROR_ACCESS_DENIED;
            return true;
        });
        return error;
    }

    std::string Place(const std::string& name) override {
        std::string place;
        ForEachDevice([&](libusb_device* candidate, Address a) {
            if (NameOf(a) != name) {
                return false;
            }
            place = UsbPlace(candidate);
            return true;
        });
        return place;
    }

private:
    // Calls `visit` for each device libusb lists until it returns true.
    template <typename Visit>
    void ForEachDevice(Visit visit) {
        if (!context_) {
            return;
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_->get(), &list);
        for (ssize_t i = 0; i < count; ++i) {
            const Address a{libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])};
            if (visit(list[i], a)) {
                break;
            }
        }
        if (count >= 0) {
            libusb_free_device_list(list, 1);
        }
    }

    DWORD OpenDevice(libusb_device* candidate, std::shared_ptr<UsbDevice>& device) {
        libusb_device_descriptor descriptor;
        int status = libusb_get_device_descriptor(candidate, &descriptor);
        if (status != LIBUSB_SUCCESS) {
            return FromCall(status);
        }
        std::vector<libusb_config_descriptor*> configurations;
        for (std::uint8_t i = 0; i < descriptor.bNumConfigurations; ++i) {
            libusb_config_descriptor* configuration = nullptr;
            if (libusb_get_config_descriptor(candidate, i, &configuration) != LIBUSB_SUCCESS) {
                break;  // offered as far as it parses
            }
            configurations.push_back(configuration);
        }
        libusb_device_handle* handle = nullptr;
        status = libusb_open(candidate, &handle);
        if (status != LIBUSB_SUCCESS) {
            for (libusb_config_descriptor* configuration : configurations) {
                libusb_free_config_descriptor(configuration);
            }
            return status == LIBUSB_ERROR_NO_DEVICE ? ERROR_FILE_NOT_FOUND : FromCall(status);
        }
        device =
            std::make_shared<LibusbDevice>(context_, handle, descriptor, std::move(configurations));
        return ERROR_SUCCESS;
    }

    const std::shared_ptr<Context> context_;
};

}  // namespace

void RestAfterEventFailure() {
    std::this_thread::sleep_for(kEventFailurePause);
}

std::shared_ptr<UsbHost> CreateLibusbHost() {
    return std::make_shared<LibusbHost>(Context::Start());
}

}  // namespace pelvane::driver
