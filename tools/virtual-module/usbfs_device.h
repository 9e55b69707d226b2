// One emulated USB device at the kernel's usbfs interface: its sysfs entry, its device node and
// the usbdevfs ioctls libusb makes on it. Subclasses decide what its endpoints do.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pelvane::tools {

// The kernel driver that --kernel-driver binds to interface 0.
inline constexpr const char* KernelDriverName = "vm_sorties";

// Prints one line of the emulation's report: "virtual-module: LINE", flushed at once.
void Report(const std::string& line);

struct UsbfsDeviceInfo {
    int bus = 1;
    int address = 0;
    int port = 0;  // sysfs name 1-<port>
    // Device descriptor followed by the configuration descriptor with everything under it.
    std::vector<std::uint8_t> descriptors;
    // Interface 0 is bound to a kernel driver when the device is plugged in.
    bool kernelDriver = false;
    // Each control transfer is answered this long after it was submitted.
    unsigned controlDelayMs = 0;
    // False: the node is read-only (0444), as when it is not the user's.
    bool writable = true;
    // True: the device stalls the selection of an interface's setting.
    bool refusesSetting = false;
};

class UsbfsDevice {
public:
    UsbfsDevice(UMockdevTestbed* testbed, UsbfsDeviceInfo info);
    virtual ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // Adds the device to the testbed with its ioctl handler in place; false with a message.
    bool Plug(std::string& error);
    // Called on the thread that owns the testbed once the device has been removed.
    std::function<void()> onRemoved;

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
    // Ends a URB with a STALL and leaves its endpoint halted: every later transfer on it stalls
    // at once until the client clears the halt or selects the interface's setting again.
    // Lock held.
    void Stall(Urb urb);
    // Runs `task` with the lock held on the thread that owns the testbed, `ms` milliseconds from
    // now, unless the device is destroyed first. Lock held.
    void After(unsigned ms, std::function<void()> task);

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
    // The usbfs rules for interface 0: claimed by one client at a time, and not while the kernel
    // driver has it. Each returns 0 or an errno.
    int Claim(UMockdevIoctlClient* client);
    int ReleaseClaim(UMockdevIoctlClient* client);
    int DetachDriver();
    int AttachDriver();
    bool ClaimedByProgram();
    int SetConfiguration(int value);
    void ClearHalt(std::uint8_t endpoint, const char* how);
    void DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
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
    std::string fifo_;  // the node's path in the testbed
    bool plugged_ = false;
    bool unplugged_ = false;
    bool unplugScheduled_ = false;
    std::deque<Urb> held_;
    std::deque<Urb> done_;
    std::deque<Urb> discarded_;  // to be given back, oldest first
    std::set<std::uint8_t> halted_;
    bool kernelDriver_ = false;                // bound to interface 0 now
    UMockdevIoctlClient* claimant_ = nullptr;  // the client that claimed interface 0 (a ref)
    std::set<guint> timers_;                   // sources of After still to run
};

}  // namespace pelvane::tools
