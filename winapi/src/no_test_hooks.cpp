// The test hooks as the library that ships has them: no failure is ever due, nothing is logged.
#include "testing_state.h"

namespace pelvane::winapi::testing {

bool TakeCreateEventFailure() {
    return false;
}
bool TakeCreateFileFailure() {
    return false;
}
bool TakeGetClassDevsFailure() {
    return false;
}

void LogEnumeration(DWORD) {}

}  // namespace pelvane::winapi::testing
