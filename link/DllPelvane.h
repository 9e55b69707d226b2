/* The three functions that DllPelvane exports, with C linkage, as the program imports them.
 * Results are one-byte booleans; nothing allocated on one side is freed on the other. */
#ifndef PELVANE_DLLPELVANE_H
#define PELVANE_DLLPELVANE_H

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
#else
#define DLLPELVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bits 0 to 3: outputs 1 to 4 (set = on); bits 4 to 7 are ignored. */
typedef uint8_t OutputMask;

/* Finds the module, configures it and binds its two pipes; true when all of that succeeded. */
DLLPELVANE_API bool OpenPelvane(void);
/* Sends the wanted state of the four outputs, retried once; true when one exchange succeeded. */
DLLPELVANE_API bool SendPelvane(OutputMask mask);
/* Closes whatever the link holds open; harmless when nothing is open. */
DLLPELVANE_API void ClosePelvane(void);

#ifdef __cplusplus
}
#endif

#endif /* PELVANE_DLLPELVANE_H */
