// A device interface class as the messages carry it: the 16 bytes of a GUID as it lies in
// memory on a little-endian machine, whatever the machine. Both sides have the Windows layer's
// GUID, so the conversion is written once, here.
#pragma once

#include "service_protocol.h"

#include <windows.h>

#include <algorithm>

namespace pelvane::ipc {

inline ClassId ToClassId(const GUID& guid) {
    ClassId id{};
    for (int i = 0; i < 4; ++i) {
        id[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
    }
    id[4] = static_cast<std::uint8_t>(guid.Data2);
    id[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    id[6] = static_cast<std::uint8_t>(guid.Data3);
    id[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    std::copy_n(guid.Data4, 8, id.begin() + 8);
    return id;
}

}  // namespace pelvane::ipc
