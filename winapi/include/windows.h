/* The part of the Win32 API that Pelvane's library calls, provided on POSIX systems.
 * Types keep their Windows sizes on LP64 (DWORD is 32 bits); behaviour is described in
 * winapi/README.md. */
#ifndef PELVANE_WINAPI_WINDOWS_H
#define PELVANE_WINAPI_WINDOWS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI
/* Whether the layer's names are seen outside the object that holds it: hidden where the layer is
 * linked into a product (PELVANE_WINAPI defined empty by the build), shown in the tests' build. */
#ifndef PELVANE_WINAPI
#define PELVANE_WINAPI __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const char* LPCSTR;
typedef const char* PCSTR;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef void* HANDLE;
typedef void* HWND;

#define TRUE 1
#define FALSE 0
#define ANYSIZE_ARRAY 1

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

/* Only ever passed as a null pointer. */
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

/* The state of one overlapped request, kept as Windows keeps it. Internal holds an NT status:
 * STATUS_PENDING while the request is under way, then its final status (0 for success);
 * GetOverlappedResult gives that as a Windows error code. InternalHigh holds the number of bytes
 * moved. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING 0x00000103u

/* True once the request behind the record has ended. */
#define HasOverlappedIoCompleted(overlapped) ((DWORD)(overlapped)->Internal != STATUS_PENDING)

/* A recursive lock, as a Windows critical section is, that admits waiting threads in the order
 * they arrived: each takes the next ticket and enters when that ticket is called. The fields
 * after Guard are read and written only with Guard held. */
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t Guard;
    pthread_cond_t TicketCalled;
    unsigned long NextTicket;
    unsigned long NowServing;
    pthread_t OwningThread; /* meaningful while RecursionCount is not 0 */
    unsigned long RecursionCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_READY 21u
#define ERROR_BAD_COMMAND 22u
#define ERROR_CRC 23u
#define ERROR_BAD_LENGTH 24u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_BUSY 170u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_NOT_FOUND 1168u
#define ERROR_INVALID_USER_BUFFER 1784u

PELVANE_WINAPI DWORD WINAPI GetLastError(void);
PELVANE_WINAPI void WINAPI SetLastError(DWORD code);

PELVANE_WINAPI BOOL WINAPI CloseHandle(HANDLE object);

PELVANE_WINAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                          BOOL initialState, LPCSTR name);
PELVANE_WINAPI BOOL WINAPI SetEvent(HANDLE event);
PELVANE_WINAPI BOOL WINAPI ResetEvent(HANDLE event);
PELVANE_WINAPI DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);

PELVANE_WINAPI HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD shareMode,
                                         LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                         DWORD flags, HANDLE templateFile);
PELVANE_WINAPI BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input,
                                           DWORD inputLength, LPVOID output, DWORD outputLength,
                                           LPDWORD bytesReturned, LPOVERLAPPED overlapped);
PELVANE_WINAPI BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytesRead,
                                    LPOVERLAPPED overlapped);
PELVANE_WINAPI BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length,
                                     LPDWORD bytesWritten, LPOVERLAPPED overlapped);
PELVANE_WINAPI BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped,
                                               LPDWORD bytesTransferred, BOOL wait);
PELVANE_WINAPI BOOL WINAPI CancelIo(HANDLE file);

PELVANE_WINAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
PELVANE_WINAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
PELVANE_WINAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
PELVANE_WINAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

#ifdef __cplusplus
}
#endif

#endif /* PELVANE_WINAPI_WINDOWS_H */
