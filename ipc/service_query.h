// What pelvanectl asks the service: whether it runs and admits this user, and which modules it
// holds for whom. Its own short connection, apart from the library's.
#pragma once

#include "service_protocol.h"

#include <string>
#include <vector>

namespace pelvane::ipc {

enum class ServiceState {
    Absent,           // no service to use: the driver runs in each program
    Admitted,         // the service serves this user; `modules` is filled
    Refused,          // the service refuses this user; `reason` says why, naming its group
    NoCommonVersion,  // the service speaks no version this build does; `reason` gives both
};

// Asks the service named by PELVANE_SOCKET or the default socket. `modules` may be null when
// only the state matters. `reason` is the service's text (escape it before printing) or ours.
ServiceState QueryService(std::vector<ModuleUse>* modules, std::string& reason);

}  // namespace pelvane::ipc
