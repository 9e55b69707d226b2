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

// How a transfer under way ends when the device is pulled out. NoDevice: with ENODEV before the
// "remove" uevent, as when the hub noticed first. TransferError: with `unplugErrno` (EPROTO,
// EILSEQ, ETIME), as a controller ends it when the device stops answering; the device leaves a
// little later. Hotplug: it stays under way until the host, told by the uevent, cancels it.
enum class UnplugEnd { NoDevice, TransferError, Hotplug };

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
    // Not 0: selecting an interface's setting fails with this errno (EPROTO, ETIMEDOUT), as
    // when the device does not answer the request properly.
    int settingError = 0;
    // How a transfer under way ends when the device is pulled out.
    UnplugEnd unplugEnd = UnplugEnd::NoDevice;
    int unplugErrno = 0;  // for UnplugEnd::TransferError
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
        int received = 0;  // bytes an IN transfer has received so far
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
    // Whether a URB is held on `endpoint`. Lock held.
    bool IsHeld(std::uint8_t endpoint) const;
    // The device sends one packet (at most the endpoint's wMaxPacketSize) on IN `endpoint` into
    // the oldest URB held there, as a bus moves it: the URB ends on a short packet or when it is
    // full, and goes on waiting after a full packet that leaves room; a packet larger than the
    // room left ends it with EOVERFLOW (babble), keeping what came before. False when no URB is
    // held there (the device NAKs the host's token). Lock held.
    bool SendPacket(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size);
    // The endpoint's wMaxPacketSize (bits 10-0) as the descriptors give it; 0 when it has none.
    std::size_t PacketSize(std::uint8_t endpoint) const;
    // Removes the device as the kernel does when it is pulled out: transfers under way end as
    // `info_.unplugEnd` says and every later request fails with ENODEV; the "remove" uevent goes
    // out from the thread that owns the testbed. Lock held.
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
    int DetachDriver(const char* how = "");  // `how` ends its report line
    int AttachDriver();
    bool ClaimedByProgram();
    int SetConfiguration(int value);
    void ClearHalt(std::uint8_t endpoint, const char* how);
    void DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Leave();              // lock held
    void EndHeld(int status);  // every held URB but a discarded one; lock held
    void Announce();           // on the thread that owns the testbed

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
    bool failing_ = false;  // pulled out, not yet noticed: every transfer fails (unplugErrno)
    std::deque<Urb> held_;
    std::deque<Urb> done_;
    std::deque<Urb> discarded_;  // to be given back, oldest first
    std::set<std::uint8_t> halted_;
    bool kernelDriver_ = false;                // bound to interface 0 now
    UMockdevIoctlClient* claimant_ = nullptr;  // the client that claimed interface 0 (a ref)
    std::set<guint> timers_;                   // sources of After still to run
};

}  // namespace pelvane::tools
