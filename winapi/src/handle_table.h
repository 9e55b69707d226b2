// The I/O manager's handle table: one table for events, open device files and device
// information sets. Objects are held by shared_ptr, so a call in progress keeps its object
// alive even when another thread closes the handle meanwhile.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

namespace pelvane::winapi {
namespace testing {
struct OpenCounts;
}

enum class ObjectKind { Event, File, DeviceInfoSet };

class Object {
public:
    explicit Object(ObjectKind kind) : kind_(kind) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectKind kind() const { return kind_; }

    // Called once, outside the table's lock, when the object's handle has been closed.
    virtual void HandleClosed() {}

private:
    const ObjectKind kind_;
};

class HandleTable {
public:
    // A new handle for the object: a small non-null multiple of 4. Values of closed handles
    // are given out again, as on Windows. May throw std::bad_alloc.
    HANDLE Insert(std::shared_ptr<Object> object);

    // The object behind an open handle of that kind; null for anything else.
    std::shared_ptr<Object> Find(HANDLE handle, ObjectKind kind) const;

    // Takes an open handle of one of the kinds out of the table and returns its object, or
    // null (the table is unchanged) when the handle is not such an open handle.
    std::shared_ptr<Object> Remove(HANDLE handle, std::initializer_list<ObjectKind> kinds);

    // What the table holds now; defined with the test hooks, in the tests' build of the layer
    // only (tests/support/winapi_testing.cpp).
    testing::OpenCounts Count() const;

private:
    // Slot i holds handle value 4 * (i + 1).
    static bool SlotOf(HANDLE handle, std::size_t& slot);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Object>> slots_;
    std::vector<std::size_t> freeSlots_;
};

// The process's one table; never destroyed, so that handles can still be closed by static
// destructors of the libraries above this one.
HandleTable& Handles();

// The object behind an open handle of T's kind, or null.
template <class T>
std::shared_ptr<T> FindObject(HANDLE handle) {
    return std::static_pointer_cast<T>(Handles().Find(handle, T::kKind));
}

}  // namespace pelvane::winapi
