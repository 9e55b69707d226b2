// The USB host on libusb-1.0: the real USB devices this process may open. It runs one thread of
// its own that handles libusb's events, on which every transfer completes.
#pragma once

#include "usb_host.h"

#include <atomic>
#include <functional>
#include <memory>

namespace pelvane::driver {

// Never null. On a machine without USB (libusb cannot start, or there is no usbfs) the host
// lists no devices.
std::shared_ptr<UsbHost> CreateLibusbHost();

// Where a libusb result comes from: the return value of a libusb call (a libusb_error), or the
// final status of a transfer (a libusb_transfer_status).
enum class LibusbResult { Call, Transfer };

// The Windows error code for a libusb result: the one place where they are translated; the table
// is in driver/README.md.
DWORD ToWindowsError(LibusbResult kind, int status);

// The event thread's loop: calls `handleEvents` (libusb_handle_events) until `stopping` is set,
// and `rest` after every failure but an interruption, so that a failure that persists does not
// spin a core.
void RunEventLoop(const std::atomic<bool>& stopping, const std::function<int()>& handleEvents,
                  const std::function<void()>& rest);

// What the event thread does after a failure: it sleeps long enough that a failure that persists
// costs little CPU, and briefly enough that events are soon handled again.
void RestAfterEventFailure();

}  // namespace pelvane::driver
