// Test hooks: failures on demand, counts of open handles and the log of enumeration indexes.
// Built into the tests' copy of the layer only; the layer that ships has no_test_hooks.cpp.
#include <pelvane/winapi_testing.h>

#include "handle_table.h"
#include "testing_state.h"

#include <atomic>
#include <mutex>

namespace pelvane::winapi {

testing::OpenCounts HandleTable::Count() const {
    testing::OpenCounts counts;
    std::lock_guard lock(mutex_);
    for (const auto& object : slots_) {
        if (!object) {
            continue;
        }
        switch (object->kind()) {
            case ObjectKind::Event:
                ++counts.events;
                break;
            case ObjectKind::File:
                ++counts.files;
                break;
            case ObjectKind::DeviceInfoSet:
                ++counts.deviceInfoSets;
                break;
        }
    }
    return counts;
}

}  // namespace pelvane::winapi

namespace pelvane::winapi::testing {
namespace {

std::atomic<unsigned> createEventFailures{0};
std::atomic<unsigned> createFileFailures{0};
std::atomic<unsigned> getClassDevsFailures{0};

bool TakeFailure(std::atomic<unsigned>& pending) {
    unsigned count = pending.load();
    while (count != 0 && !pending.compare_exchange_weak(count, count - 1)) {
    }
    return count != 0;
}

struct EnumerationRecord {
    std::mutex mutex;
    std::vector<DWORD> indexes;
};

// Never destroyed, like the handle table: enumeration may happen during static destruction.
EnumerationRecord& Enumerations() {
    static EnumerationRecord* const record = new EnumerationRecord;
    return *record;
}

}  // namespace

bool TakeCreateEventFailure() {
    return TakeFailure(createEventFailures);
}
bool TakeCreateFileFailure() {
    return TakeFailure(createFileFailures);
}
bool TakeGetClassDevsFailure() {
    return TakeFailure(getClassDevsFailures);
}

void LogEnumeration(DWORD index) {
    auto& record = Enumerations();
    std::lock_guard lock(record.mutex);
    try {
        record.indexes.push_back(index);
    } catch (const std::bad_alloc&) {
        // The log is for tests only; losing an entry must not fail the enumeration.
    }
}

void FailNextCreateEvent(unsigned count) {
    createEventFailures = count;
}
void FailNextCreateFile(unsigned count) {
    createFileFailures = count;
}
void FailNextGetClassDevs(unsigned count) {
    getClassDevsFailures = count;
}

OpenCounts CountOpen() {
    return Handles().Count();
}

std::vector<DWORD> EnumerationLog() {
    auto& record = Enumerations();
    std::lock_guard lock(record.mutex);
    return record.indexes;
}

void ClearEnumerationLog() {
    auto& record = Enumerations();
    std::lock_guard lock(record.mutex);
    record.indexes.clear();
}

void ResetFailures() {
    createEventFailures = 0;
    createFileFailures = 0;
    getClassDevsFailures = 0;
}

}  // namespace pelvane::winapi::testing
