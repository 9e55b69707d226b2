// LinkStatus: the result of the library's inner operations. 0 is success; other values are the
// platform's last-error codes passed on unchanged, or one of the library's own codes below.
#pragma once

#include <windows.h>

using LinkStatus = DWORD;

constexpr LinkStatus StatusSuccess = 0;
// The memory for an interface detail record, or an event, could not be obtained.
constexpr LinkStatus StatusOutOfMemory = 0xE0000100;
// A transfer did not complete within its time-out.
constexpr LinkStatus StatusWaitExpired = 0xE000100C;
// The driver reports an interface version the library does not work with.
constexpr LinkStatus StatusDriverVersion = 0xE000101C;
// The device path could not be opened.
constexpr LinkStatus StatusCannotOpen = 0xE0001100;
// A control request was made on an object that has no open device.
constexpr LinkStatus StatusNotOpen = 0xE0001102;
// The device list has no interface at the index asked for.
constexpr LinkStatus StatusNoMoreInstances = 0xE0001104;
// A device list was given without an interface class.
constexpr LinkStatus StatusBadArgument = 0xE0001105;
