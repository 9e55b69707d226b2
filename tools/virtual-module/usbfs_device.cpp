// The usbdevfs side of an emulated device: answers the ioctls libusb makes, keeps the URBs the
// client submitted until they are reaped, and stands in for the kernel when the device leaves.
#include "usbfs_device.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace pelvane::tools {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kSetupLength = 8;
// A discarded URB is given back this long after the DISCARDURB that asked for it, as the kernel
// gives it back once the controller has let go of it; so the client's call that cancelled it
// has returned before it ends, as on a real bus.
constexpr unsigned kDiscardMs = 10;
// A device pulled out while a controller is still talking to it: the transfers fail first, and
// the hub notices the port's change and removes the device this long after.
constexpr unsigned kUnplugNoticedMs = 20;
constexpr std::uint8_t kEndpointDescriptor = 0x05;

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

const char* ErrnoName(int number) {
    switch (number) {
        case EPROTO:
            return "EPROTO";
        case EILSEQ:
            return "EILSEQ";
        case ETIME:
            return "ETIME";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        default:
            return "erreur";
    }
}

std::string EndpointName(std::uint8_t endpoint) {
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", endpoint);
    return name;
}

}  // namespace

void Report(const std::string& line) {
    std::printf("virtual-module: %s\n", line.c_str());
    std::fflush(stdout);
}

UsbfsDevice::UsbfsDevice(UMockdevTestbed* testbed, UsbfsDeviceInfo info)
    : info_(std::move(info)), testbed_(testbed), kernelDriver_(info_.kernelDriver) {}

UsbfsDevice::~UsbfsDevice() {
    // On the thread that owns the testbed, whose loop has ended: no timer is running.
    for (guint timer : timers_) {
        g_source_remove(timer);
    }
    if (claimant_ != nullptr) {
        g_object_unref(claimant_);
    }
    for (Urb& urb : held_) {
        Release(urb);
    }
    for (Urb& urb : done_) {
        Release(urb);
    }
    for (Urb& urb : discarded_) {
        Release(urb);
    }
    if (handler_ != nullptr) {
        g_object_unref(handler_);
    }
}

std::string UsbfsDevice::SysfsPath() const {
    return "/devices/usb" + std::to_string(info_.bus) + "/" + std::to_string(info_.bus) + "-" +
           std::to_string(info_.port);
}

std::string UsbfsDevice::NodeName() const {
    char name[32];
    std::snprintf(name, sizeof name, "bus/usb/%03d/%03d", info_.bus, info_.address);
    return name;
}

bool UsbfsDevice::Plug(std::string& error) {
    GError* failure = nullptr;
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::HandleIoctl), this);
    const std::string node = "/dev/" + NodeName();
    // The handler goes in first, so that a client reacting to the "add" uevent finds it.
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler_, &failure)) {
        error = failure->message;
        g_error_free(failure);
        return false;
    }
    const std::string number = std::to_string(info_.address);
    char busText[8];
    char addressText[8];
    std::snprintf(busText, sizeof busText, "%03d", info_.bus);
    std::snprintf(addressText, sizeof addressText, "%03d", info_.address);
    const std::string description =
        "P: " + SysfsPath() + "\n" + "N: " + NodeName() + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + "E: BUSNUM=" + busText +
        "\nE: DEVNUM=" + addressText + "\nE: DEVNAME=" + node + "\n" +
        "A: busnum=" + std::to_string(info_.bus) + "\\n\nA: devnum=" + number +
        "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" +
        Hex(info_.descriptors) + "\n";
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &failure)) {
        error = failure->message;
        g_error_free(failure);
        return false;
    }
    sysfs_ = "/sys" + SysfsPath();
    if (!MakeNodeFifo(error)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    plugged_ = true;
    return true;
}

bool UsbfsDevice::MakeNodeFifo(std::string& error) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    fifo_ = std::string(root) + "/dev/" + NodeName();
    g_free(root);
    if (unlink(fifo_.c_str()) != 0 || mkfifo(fifo_.c_str(), 0600) != 0 ||
        (!info_.writable && chmod(fifo_.c_str(), 0444) != 0)) {
        error = "cannot make " + fifo_ + " a FIFO: " + std::strerror(errno);
        return false;
    }
    return true;
}

void UsbfsDevice::SetReady(bool ready) {
    // Opened only for the change, so that no process but the clients holds the node, as on a
    // real system. Its pipe keeps what it holds while a client has it open, and only then
    // does it matter; a client that opens it empty is woken once and reaps nothing.
    const int fifo = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        std::perror("virtual-module: FIFO");
        return;
    }
    std::uint8_t page[kPage] = {};
    int queued = 0;
    const int size = fcntl(fifo, F_GETPIPE_SZ);
    if (!ready) {
        while (write(fifo, page, kPage) > 0) {
        }
    } else if (ioctl(fifo, FIONREAD, &queued) == 0 && queued + static_cast<int>(kPage) > size) {
        // Reading a whole page frees one of the pipe's slots: poll() reports it writable.
        if (read(fifo, page, kPage) < 0) {
            std::perror("virtual-module: FIFO");
        }
    }
    close(fifo);
}

void UsbfsDevice::EndHeld(int status) {
    while (!held_.empty()) {
        Urb urb = held_.front();
        held_.pop_front();
        Complete(urb, status, urb.received);
    }
}

void UsbfsDevice::Leave() {
    unplugged_ = true;
    failing_ = false;
    // Told by the uevent, the host cancels what is under way; the rest ends as on removal.
    if (info_.unplugEnd != UnplugEnd::Hotplug) {
        EndHeld(-ENODEV);
        while (!discarded_.empty()) {
            Urb urb = discarded_.front();
            discarded_.pop_front();
            Complete(urb, -ENOENT, urb.received);
        }
    }
}

void UsbfsDevice::Announce() {
    // The testbed sends no uevent of its own on removal; without one libusb never learns it.
    umockdev_testbed_uevent(testbed_, sysfs_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysfs_.c_str());
    Report("débranché (bus " + std::to_string(info_.bus) + ", adresse " +
           std::to_string(info_.address) + ")");
}

void UsbfsDevice::UnplugNow() {
    if (unplugScheduled_) {
        return;
    }
    unplugScheduled_ = true;
    auto leave = [this] {
        // Gone at once for the client, so that its next request fails whatever the timing; the
        // uevent goes out from the thread that owns the testbed.
        Leave();
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<UsbfsDevice*>(self)->Announce();
                return G_SOURCE_REMOVE;
            },
            this);
    };
    if (info_.unplugEnd != UnplugEnd::TransferError) {
        leave();
        return;
    }
    // The controller gets no answer any more: what is under way fails, and so does every
    // transfer until the hub has noticed.
    for (const Urb& urb : held_) {
        Report("débranchement: transfert " + EndpointName(urb.endpoint) + " terminé par " +
               ErrnoName(info_.unplugErrno));
    }
    EndHeld(-info_.unplugErrno);
    failing_ = true;
    After(kUnplugNoticedMs, leave);
}

void UsbfsDevice::Stall(Urb urb) {
    halted_.insert(urb.endpoint);
    Complete(urb, -EPIPE, 0);
}

void UsbfsDevice::After(unsigned ms, std::function<void()> task) {
    struct Timer {
        UsbfsDevice* self;
        std::function<void()> task;
    };
    const guint id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            std::lock_guard lock(timer->self->mutex_);
            timer->self->timers_.erase(g_source_get_id(g_main_current_source()));
            timer->task();
            return G_SOURCE_REMOVE;
        },
        new Timer{this, std::move(task)}, [](gpointer data) { delete static_cast<Timer*>(data); });
    timers_.insert(id);
}

bool UsbfsDevice::ClaimedByProgram() {
    // The kernel drops a claim when the file that made it is closed; umockdev does not say
    // when that happens, so a claimant that went away is noticed here.
    if (claimant_ != nullptr && !umockdev_ioctl_client_get_connected(claimant_)) {
        g_object_unref(claimant_);
        claimant_ = nullptr;
    }
    return claimant_ != nullptr;
}

int UsbfsDevice::Claim(UMockdevIoctlClient* client) {
    if (kernelDriver_ || (ClaimedByProgram() && claimant_ != client)) {
        return EBUSY;
    }
    if (claimant_ == nullptr) {
        claimant_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    }
    return 0;
}

int UsbfsDevice::ReleaseClaim(UMockdevIoctlClient* client) {
    if (!ClaimedByProgram() || claimant_ != client) {
        return EINVAL;
    }
    g_object_unref(claimant_);
    claimant_ = nullptr;
    return 0;
}

int UsbfsDevice::DetachDriver(const char* how) {
    if (!kernelDriver_) {
        return ENODATA;
    }
    kernelDriver_ = false;
    Report(std::string("pilote noyau ") + KernelDriverName + " détaché de l'interface 0" + how);
    return 0;
}

int UsbfsDevice::AttachDriver() {
    // Only the driver that had the interface binds to it again, and not while it is claimed.
    if (!info_.kernelDriver || kernelDriver_) {
        return info_.kernelDriver ? EBUSY : ENODATA;
    }
    if (ClaimedByProgram()) {
        return EBUSY;
    }
    kernelDriver_ = true;
    Report(std::string("pilote noyau ") + KernelDriverName + " rattaché à l'interface 0");
    return 0;
}

int UsbfsDevice::SetConfiguration(int value) {
    if (value != 1 && value != 0 && value != -1) {
        return EINVAL;
    }
    // As the kernel does, even for the configuration already active.
    if (kernelDriver_ || ClaimedByProgram()) {
        Report(std::string("SET_CONFIGURATION refusée: interface 0 prise par ") +
               (kernelDriver_ ? KernelDriverName : "un programme"));
        return EBUSY;
    }
    Report("SET_CONFIGURATION " + std::to_string(value));
    return 0;
}

void UsbfsDevice::ClearHalt(std::uint8_t endpoint, const char* how) {
    if (halted_.erase(endpoint) != 0) {
        Report("point d'arrêt " + EndpointName(endpoint) + " débloqué (" + how + ")");
    }
}

void UsbfsDevice::DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* target =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    if (target == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_ioctl command;
    std::memcpy(&command, target->data, sizeof command);
    umockdev_ioctl_data_unref(target);
    int errorNumber = EINVAL;
    if (command.ifno == 0 && command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        errorNumber = DetachDriver();
    } else if (command.ifno == 0 && command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        errorNumber = AttachDriver();
    }
    umockdev_ioctl_client_complete(client, errorNumber == 0 ? 0 : -1, errorNumber);
}

gboolean UsbfsDevice::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<UsbfsDevice*>(self)->Answer(client);
    return TRUE;
}

void UsbfsDevice::Answer(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex_);

    // Resolves the argument's target, lets `fill` look at it and answers `errorNumber`.
    auto withTarget = [&](std::size_t length, auto fill) {
        UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, length, nullptr);
        if (target == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        const int errorNumber = fill(target->data);
        umockdev_ioctl_client_complete(client, errorNumber == 0 ? 0 : -1, errorNumber);
        umockdev_ioctl_data_unref(target);
    };
    auto interfaceZero = [](guint8* data) {
        unsigned int number;
        std::memcpy(&number, data, sizeof number);
        return number == 0;
    };

    if (unplugged_ && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
        request != USBDEVFS_DISCARDURB) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            withTarget(sizeof(std::uint32_t), [](guint8* data) {
                const std::uint32_t caps =
                    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                std::memcpy(data, &caps, sizeof caps);
                return 0;
            });
            return;
        case USBDEVFS_CONNECTINFO:
            withTarget(sizeof(usbdevfs_connectinfo), [this](guint8* data) {
                usbdevfs_connectinfo info = {};
                info.devnum = static_cast<unsigned int>(info_.address);
                std::memcpy(data, &info, sizeof info);
                return 0;
            });
            return;
        case USBDEVFS_GET_SPEED:
            umockdev_ioctl_client_complete(client, USB_SPEED_FULL, 0);
            return;
        case USBDEVFS_GETDRIVER:
            withTarget(sizeof(usbdevfs_getdriver), [this](guint8* data) {
                auto* query = reinterpret_cast<usbdevfs_getdriver*>(data);
                const char* name = kernelDriver_        ? KernelDriverName
                                   : ClaimedByProgram() ? "usbfs"
                                                        : nullptr;
                if (query->interface != 0 || name == nullptr) {
                    return ENODATA;
                }
                std::snprintf(query->driver, sizeof query->driver, "%s", name);
                return 0;
            });
            return;
        case USBDEVFS_IOCTL:
            DriverIoctl(client, arg);
            return;
        case USBDEVFS_SETCONFIGURATION:
            withTarget(sizeof(int), [this](guint8* data) {
                int value;
                std::memcpy(&value, data, sizeof value);
                return SetConfiguration(value);
            });
            return;
        case USBDEVFS_CLAIMINTERFACE:
            withTarget(sizeof(unsigned int),
                       [&](guint8* data) { return interfaceZero(data) ? Claim(client) : EINVAL; });
            return;
        case USBDEVFS_RELEASEINTERFACE:
            withTarget(sizeof(unsigned int), [&](guint8* data) {
                return interfaceZero(data) ? ReleaseClaim(client) : EINVAL;
            });
            return;
        case USBDEVFS_DISCONNECT_CLAIM:
            withTarget(sizeof(usbdevfs_disconnect_claim), [&](guint8* data) {
                usbdevfs_disconnect_claim claim;
                std::memcpy(&claim, data, sizeof claim);
                if (claim.interface != 0) {
                    return EINVAL;
                }
                claim.driver[sizeof claim.driver - 1] = '\0';
                // The flags name the one driver to take it from, or the one to leave it with.
                const bool named = std::strcmp(claim.driver, KernelDriverName) == 0;
                const bool detach =
                    (claim.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0
                        ? named
                        : (claim.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) == 0 || !named;
                // One step: nothing can take the interface between the detach and the claim.
                if (detach) {
                    DetachDriver(", prise aussitôt (DISCONNECT_CLAIM)");
                }
                return Claim(client);
            });
            return;
        case USBDEVFS_SETINTERFACE:
            withTarget(sizeof(usbdevfs_setinterface), [&](guint8* data) {
                usbdevfs_setinterface setting;
                std::memcpy(&setting, data, sizeof setting);
                if (setting.interface != 0 || setting.altsetting != 0) {
                    return EINVAL;
                }
                if (info_.settingError != 0) {
                    Report(std::string("SET_INTERFACE 0 en échec: ") +
                           ErrnoName(info_.settingError));
                    return info_.settingError;
                }
                // Selecting a setting claims the interface if need be, and resets its endpoints.
                const int claimed = Claim(client);
                if (claimed == 0) {
                    for (std::uint8_t endpoint : std::set<std::uint8_t>(halted_)) {
                        ClearHalt(endpoint, "SET_INTERFACE");
                    }
                }
                return claimed;
            });
            return;
        case USBDEVFS_CLEAR_HALT:
            withTarget(sizeof(unsigned int), [&](guint8* data) {
                unsigned int endpoint;
                std::memcpy(&endpoint, data, sizeof endpoint);
                if ((endpoint & 0x7F) == 0) {
                    return 0;
                }
                const int claimed = Claim(client);
                if (claimed == 0) {
                    ClearHalt(static_cast<std::uint8_t>(endpoint), "CLEAR_HALT");
                }
                return claimed;
            });
            return;
        case USBDEVFS_RESETEP:
            // Resets the data toggle on the host's side only: a halted endpoint stays halted.
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_RESET:
            for (std::uint8_t endpoint : std::set<std::uint8_t>(halted_)) {
                ClearHalt(endpoint, "RESET");
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_SUBMITURB:
            SubmitUrb(client, arg);
            return;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            ReapUrb(client, arg);
            return;
        case USBDEVFS_DISCARDURB:
            DiscardUrb(client, arg);
            return;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
    }
}

void UsbfsDevice::SubmitUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb urb;
    urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urb.urb == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb fields;
    std::memcpy(&fields, urb.urb->data, sizeof fields);
    urb.type = fields.type;
    urb.endpoint = fields.endpoint;
    urb.length = fields.buffer_length;
    if (urb.length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(urb.length), nullptr);
        if (urb.buffer == nullptr) {
            Release(urb);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    if ((urb.endpoint & 0x7f) == 0) {
        umockdev_ioctl_client_complete(client, 0, 0);
        if (info_.controlDelayMs == 0) {
            AnswerControl(urb);
            return;
        }
        // Held meanwhile, so that the client can still cancel it.
        Hold(urb);
        After(info_.controlDelayMs, [this, submitted = urb.urb] {
            const auto held = std::find_if(held_.begin(), held_.end(), [submitted](const Urb& u) {
                return u.urb == submitted;
            });
            if (held != held_.end()) {
                const Urb answered = *held;
                held_.erase(held);
                AnswerControl(answered);
            }
        });
        return;
    }
    // A transfer claims the interface if need be, as usbfs does.
    if (const int claimed = Claim(client); claimed != 0) {
        Release(urb);
        umockdev_ioctl_client_complete(client, -1, claimed);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    if (failing_) {
        Complete(urb, -info_.unplugErrno, 0);
        return;
    }
    if (halted_.count(urb.endpoint) != 0) {
        Report(std::string((urb.endpoint & 0x80) != 0 ? "lecture" : "écriture") +
               " refusée: " + EndpointName(urb.endpoint) + " arrêté (STALL)");
        Complete(urb, -EPIPE, 0);
        return;
    }
    OnTransfer(urb);
}

void UsbfsDevice::ReapUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (done_.empty()) {
        SetReady(false);
        umockdev_ioctl_client_complete(client, -1, unplugged_ ? ENODEV : EAGAIN);
        return;
    }
    Urb urb = done_.front();
    UMockdevIoctlData* place = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    if (place == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    done_.pop_front();
    umockdev_ioctl_data_set_ptr(place, 0, urb.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(place);
    Release(urb);
}

void UsbfsDevice::DiscardUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    gulong address;
    std::memcpy(&address, arg->data, sizeof address);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->urb->client_addr == address) {
            if (unplugged_) {
                Report("débranchement: transfert " + EndpointName(it->endpoint) +
                       " annulé par l'hôte");
            }
            discarded_.push_back(*it);
            held_.erase(it);
            // The kernel ends a discarded URB with ENOENT and still hands it back to be reaped;
            // a discard that left it in flight would hang a client waiting for it.
            After(kDiscardMs, [this] {
                if (!discarded_.empty()) {
                    Urb urb = discarded_.front();
                    discarded_.pop_front();
                    // What it received before it was cancelled stays in the client's buffer.
                    Complete(urb, -ENOENT, urb.received);
                }
            });
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void UsbfsDevice::AnswerControl(Urb urb) {
    // Only GET_DESCRIPTOR for the device and configuration descriptors; anything else stalls.
    if (urb.type != USBDEVFS_URB_TYPE_CONTROL || urb.length < static_cast<int>(kSetupLength)) {
        Complete(urb, -EPIPE, 0);
        return;
    }
    guint8* setup = urb.buffer->data;
    const unsigned wanted = setup[6] | (setup[7] << 8);
    const std::uint8_t type = setup[3];
    const std::uint8_t index = setup[2];
    std::size_t offset = 0;
    std::size_t size = 0;
    if (setup[0] == USB_DIR_IN && setup[1] == USB_REQ_GET_DESCRIPTOR && type == USB_DT_DEVICE) {
        size = USB_DT_DEVICE_SIZE;
    } else if (setup[0] == USB_DIR_IN && setup[1] == USB_REQ_GET_DESCRIPTOR &&
               type == USB_DT_CONFIG && index == 0) {
        offset = USB_DT_DEVICE_SIZE;
        size = info_.descriptors.size() - offset;
    } else {
        Complete(urb, -EPIPE, 0);
        return;
    }
    const std::size_t moved =
        std::min({size, std::size_t{wanted}, static_cast<std::size_t>(urb.length) - kSetupLength});
    std::memcpy(setup + kSetupLength, info_.descriptors.data() + offset, moved);
    Complete(urb, 0, static_cast<int>(moved));
}

void UsbfsDevice::OnTransfer(Urb urb) {
    // A device with no endpoints of its own: every transfer stalls.
    Complete(urb, -EPIPE, 0);
}

void UsbfsDevice::Complete(Urb urb, int status, int actualLength) {
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    fields->status = status;
    fields->actual_length = actualLength;
    done_.push_back(urb);
    SetReady(true);
}

void UsbfsDevice::Hold(Urb urb) {
    held_.push_back(urb);
}

bool UsbfsDevice::IsHeld(std::uint8_t endpoint) const {
    return std::any_of(held_.begin(), held_.end(),
                       [endpoint](const Urb& urb) { return urb.endpoint == endpoint; });
}

std::size_t UsbfsDevice::PacketSize(std::uint8_t endpoint) const {
    const std::vector<std::uint8_t>& d = info_.descriptors;
    // The descriptors one after the other, each starting with its length and type.
    for (std::size_t at = 0; at + 1 < d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] == kEndpointDescriptor && d[at] >= 7 && at + 6 < d.size() &&
            d[at + 2] == endpoint) {
            return (d[at + 4] | (d[at + 5] << 8)) & 0x7FF;
        }
    }
    return 0;
}

bool UsbfsDevice::SendPacket(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) {
    const auto held = std::find_if(held_.begin(), held_.end(),
                                   [endpoint](const Urb& urb) { return urb.endpoint == endpoint; });
    if (held == held_.end()) {
        return false;
    }
    Urb& urb = *held;
    const auto room = static_cast<std::size_t>(urb.length - urb.received);
    if (size > room) {
        // Babble: the packet is lost, what came before stays.
        const Urb ended = urb;
        held_.erase(held);
        Complete(ended, -EOVERFLOW, ended.received);
        return true;
    }
    if (size > 0) {
        std::memcpy(urb.buffer->data + urb.received, data, size);
    }
    urb.received += static_cast<int>(size);
    // A full packet does not end a transfer that still has room: the host goes on asking.
    if (size < PacketSize(endpoint) || urb.received == urb.length) {
        const Urb ended = urb;
        held_.erase(held);
        Complete(ended, 0, ended.received);
    }
    return true;
}

bool UsbfsDevice::TakeHeld(std::uint8_t endpoint, Urb& urb) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->endpoint == endpoint) {
            urb = *it;
            held_.erase(it);
            return true;
        }
    }
    return false;
}

void UsbfsDevice::Release(Urb& urb) {
    if (urb.buffer != nullptr) {
        umockdev_ioctl_data_unref(urb.buffer);
        urb.buffer = nullptr;
    }
    if (urb.urb != nullptr) {
        umockdev_ioctl_data_unref(urb.urb);
        urb.urb = nullptr;
    }
}

}  // namespace pelvane::tools
