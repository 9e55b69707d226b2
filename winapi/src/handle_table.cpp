// The handle table, and CloseHandle, which works on any closable kind of object in it.
#include "handle_table.h"

#include "last_error.h"

#include <algorithm>
#include <cstdint>

namespace pelvane::winapi {

bool HandleTable::SlotOf(HANDLE handle, std::size_t& slot) {
    // The two low bits are the caller's, as on Windows: a program may set them (the low bit of
    // an OVERLAPPED's hEvent keeps a completion off a completion port).
    const auto value = reinterpret_cast<std::uintptr_t>(handle) & ~std::uintptr_t{3};
    if (value == 0) {
        return false;
    }
    slot = value / 4 - 1;
    return true;
}

HANDLE HandleTable::Insert(std::shared_ptr<Object> object) {
    std::lock_guard lock(mutex_);
    std::size_t slot;
    if (freeSlots_.empty()) {
        slots_.push_back(std::move(object));
        slot = slots_.size() - 1;
    } else {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        slots_[slot] = std::move(object);
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(4 * (slot + 1)));
}

std::shared_ptr<Object> HandleTable::Find(HANDLE handle, ObjectKind kind) const {
    std::size_t slot;
    if (!SlotOf(handle, slot)) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->kind() != kind) {
        return nullptr;
    }
    return slots_[slot];
}

std::shared_ptr<Object> HandleTable::Remove(HANDLE handle,
                                            std::initializer_list<ObjectKind> kinds) {
    std::size_t slot;
    if (!SlotOf(handle, slot)) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size() || !slots_[slot] ||
        std::find(kinds.begin(), kinds.end(), slots_[slot]->kind()) == kinds.end()) {
        return nullptr;
    }
    // Reserving first keeps the table consistent if the allocation fails.
    freeSlots_.reserve(freeSlots_.size() + 1);
    freeSlots_.push_back(slot);
    return std::move(slots_[slot]);
}

HandleTable& Handles() {
    static HandleTable* const table = new HandleTable;
    return *table;
}

}  // namespace pelvane::winapi

using namespace pelvane::winapi;

// Device information sets are released with SetupDiDestroyDeviceInfoList only, as on Windows.
BOOL WINAPI CloseHandle(HANDLE object) {
    std::shared_ptr<Object> closed;
    try {
        closed = Handles().Remove(object, {ObjectKind::Event, ObjectKind::File});
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!closed) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    closed->HandleClosed();
    return TRUE;
}
