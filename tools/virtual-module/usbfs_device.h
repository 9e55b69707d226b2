// One emulated USB device at the kernel's usbfs interface: its sysfs entry, its device node and
// the usbdevfs ioctls libusb makes on it. Subclasses decide what its endpoints do.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pelvane::tools {

struct UsbfsDeviceInfo {
    int bus = 1;
    int address = 0;
    int port = 0;  // sysfs name 1-<port>
    // Device descriptor followed by the configuration descriptor with everything under it.
    std::vector<std::uint8_t> descriptors;
};

class UsbfsDevice {
public:
    UsbfsDevice(UMockdevTestbed* testbed, UsbfsDeviceInfo info);
    virtual ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // Adds the device to the testbed with its ioctl handler in place; false with a message.
    bool Plug(std::string& error);

protected:
    // A URB the client submitted, kept until it is reaped.
    struct Urb {
        UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr;  // its data buffer; null when it has none
        std::uint8_t type = 0;
        std::uint8_t endpoint = 0;
        int length = 0;
    };

    // Called with the lock held for every URB on an endpoint other than 0. Either completes it
    // at once with Complete or keeps it and completes it later (it is then cancellable).
    virtual void OnTransfer(Urb urb);
    // Makes a URB reapable with its status (0 or a negative errno) and the bytes moved.
    // Lock held.
    void Complete(Urb urb, int status, int actualLength);
    // Keeps a URB under way until a later Complete or a DISCARDURB. Lock held.
    void Hold(Urb urb);
    // Takes the oldest URB held on `endpoint`; false when there is none. Lock held.
    bool TakeHeld(std::uint8_t endpoint, Urb& urb);
    // Removes the device as the kernel does when it is pulled out: transfers under way end with
    // ENODEV and every later request fails with ENODEV at once; the "remove" uevent goes out
    // soon after from the thread that owns the testbed. Lock held.
    void UnplugNow();

    std::mutex mutex_;
    const UsbfsDeviceInfo info_;

private:
    static gboolean HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                                gpointer self);
    void Answer(UMockdevIoctlClient* client);
    void SubmitUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void ReapUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void DiscardUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void AnswerControl(Urb urb);
    void Release(Urb& urb);
    void Leave();     // lock held
    void Announce();  // on the thread that owns the testbed

    // The node is a FIFO kept full, so the client's poll() sleeps as on a real usbfs node; one
    // page is drained while a URB waits to be reaped, which makes it writable.
    bool MakeNodeFifo(std::string& error);
    void SetReady(bool ready);

    std::string SysfsPath() const;
    std::string NodeName() const;

    UMockdevTestbed* const testbed_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string sysfs_;
    int fifo_ = -1;
    bool ready_ = false;
    bool plugged_ = false;
    bool unplugged_ = false;
    bool unplugScheduled_ = false;
    std::deque<Urb> held_;
    std::deque<Urb> done_;
};

}  // namespace pelvane::tools
