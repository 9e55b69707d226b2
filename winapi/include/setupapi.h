/* Enumeration of device interfaces, the part of the Windows device setup API that Pelvane's
 * library calls. A device information set is a snapshot of the interfaces present when it
 * was built. */
#ifndef PELVANE_WINAPI_SETUPAPI_H
#define PELVANE_WINAPI_SETUPAPI_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID HDEVINFO;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

/* SP_DEVICE_INTERFACE_DATA.Flags of an interface that is present. */
#define SPINT_ACTIVE 0x00000001u

/* Only ever passed as a null pointer (no device filter). */
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

/* cbSize must hold sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), the fixed part, whatever length
 * was allocated; the path runs on past the end of the declared array. */
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

PELVANE_WINAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* interfaceClass, PCSTR enumerator,
                                                    HWND parent, DWORD flags);
PELVANE_WINAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                       const GUID* interfaceClass, DWORD index,
                                                       PSP_DEVICE_INTERFACE_DATA interfaceData);
PELVANE_WINAPI BOOL WINAPI
SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                 PDWORD requiredSize, PSP_DEVINFO_DATA device);
PELVANE_WINAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);

#ifdef __cplusplus
}
#endif

#endif /* PELVANE_WINAPI_SETUPAPI_H */
