/* DllPelvane: switches the four outputs of a USB output module.
 *
 * The library finds the module (USB idVendor 0x0C70, idProduct 0x0000) among the USB devices
 * the process may open, configures it, and sends it one 8-byte command for every change of
 * the outputs, reading the module's 8-byte reply back. On Linux it needs read and write access
 * to the module's USB device node, which the udev rule installed with it gives to the user at
 * the seat.
 * Build with `pkg-config --cflags --libs dllpelvane`, or in CMake with find_package(DllPelvane)
 * and the imported target DllPelvane::DllPelvane. The header is C (C99) and C++ alike.
 *
 * Results: OpenPelvane and SendPelvane return true on success and false on any failure, and
 * that boolean is the only report: no error code, no message, nothing logged. The library
 * never throws, never ends the process, and hands the caller nothing to free.
 *
 * Calling order: OpenPelvane once, then SendPelvane any number of times, then ClosePelvane.
 * Any other order is safe: SendPelvane without an open module fails at once, ClosePelvane is
 * harmless when nothing is open, and OpenPelvane after ClosePelvane searches anew. A further
 * OpenPelvane without ClosePelvane keeps what is still open and prepares it again, so to find
 * the module again after it was unplugged, or after an OpenPelvane that failed, call
 * ClosePelvane first. Whatever is still open when the library is unloaded (at the end of the
 * process) is closed then. Nothing is sent to the module on closing: its outputs stay as last
 * set.
 *
 * Threads: the three functions may be called from any thread; calls made from several threads
 * at once are served one after the other (on Linux in the order they arrived), so a call may
 * first wait for the calls of other threads that came before it. The library never calls back
 * into the caller's code (on Linux its USB layer completes transfers on threads of its own).
 *
 * Blocking: each call returns only when it is done, on the thread that made it.
 *   OpenPelvane   waits for each request of the search until the driver has answered it; it
 *                 has no time-out of its own and looks at up to 127 device instances. (On
 *                 Linux the driver gives up a request the device never answers after 5 s.)
 *   SendPelvane   can block for about 4 s: at most two exchanges (the second only when the
 *                 first failed), each a write and a read that wait at most 1000 ms apiece,
 *                 plus the end of a transfer cancelled at its time-out. A module that takes
 *                 the command but never replies costs 2 s.
 *   ClosePelvane  does not wait on the module. (On Linux, a kernel driver that opening
 *                 detached from the module is given back to it before the call returns.)
 */
#ifndef PELVANE_DLLPELVANE_H
#define PELVANE_DLLPELVANE_H

/* The version of this header and of the library it comes with, for checks at compile time
 * (`#if DLLPELVANE_VERSION_MAJOR >= 1`). The major version is the number in the library's
 * SONAME (libDllPelvane.so.1); a minor version adds without breaking callers. */
#define DLLPELVANE_VERSION_MAJOR 1
#define DLLPELVANE_VERSION_MINOR 0
#define DLLPELVANE_VERSION_PATCH 0

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(DLLPELVANE_BUILD)
#define DLLPELVANE_API __declspec(dllexport)
#else
#define DLLPELVANE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DLLPELVANE_API __attribute__((visibility("default")))
#else
#define DLLPELVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The wanted state of the four outputs: bits 0 to 3 stand for outputs 1 to 4 (set = on);
 * bits 4 to 7 are ignored. */
typedef uint8_t OutputMask;

/* Finds the module, configures it and binds its command and reply pipes. True when all of
 * that succeeded; false when no module is present or accessible, or a step failed. Called
 * again while open, it repeats the configuration on the module it holds. */
DLLPELVANE_API bool OpenPelvane(void);

/* Sends the wanted state of all four outputs and reads the module's reply; a failed exchange
 * is made once more. True when one exchange succeeded, that is the module took the 8-byte
 * command and answered with 8 bytes; false otherwise, and at once when nothing is open. */
DLLPELVANE_API bool SendPelvane(OutputMask mask);

/* Closes whatever the library holds open; harmless when nothing is, and cannot fail. */
DLLPELVANE_API void ClosePelvane(void);

#ifdef __cplusplus
}
#endif

#endif /* PELVANE_DLLPELVANE_H */
