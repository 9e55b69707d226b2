// The module service's answer to pelvanectl's query, kept to the modules among its devices.
#include "service_view.h"

#include "diagnosis.h"

#include <service_query.h>

#include <algorithm>

namespace pelvane::cli {

ServiceAnswer AskService(std::vector<ServedModule>& modules, std::string& reason) {
    std::vector<ipc::ModuleUse> uses;
    switch (ipc::QueryService(&uses, reason)) {
        case ipc::ServiceState::Absent:
            return ServiceAnswer::Absent;
        case ipc::ServiceState::Refused:
            return ServiceAnswer::Refused;
        case ipc::ServiceState::NoCommonVersion:
            return ServiceAnswer::NoCommonVersion;
        case ipc::ServiceState::Admitted:
            break;
    }
    // The service serves every USB device and names none by its ids: the bus as this process
    // sees it tells which places hold a module. Where this process sees no bus at all (a
    // sandbox), every device the service serves is a candidate, as it is for the library.
    std::vector<UsbDeviceSeen> devices;
    ListBus(devices);
    const std::string wanted = WantedPlace();
    for (ipc::ModuleUse& use : uses) {
        const bool module =
            devices.empty() ||
            std::any_of(devices.begin(), devices.end(), [&](const UsbDeviceSeen& device) {
                return device.IsModule() && device.place == use.place;
            });
        if (!module || (!wanted.empty() && use.place != wanted)) {
            continue;
        }
        ServedModule served{std::move(use.place), {}};
        for (ipc::ClientUse& client : use.clients) {
            served.clients.push_back({static_cast<pid_t>(client.pid), std::move(client.program)});
        }
        modules.push_back(std::move(served));
    }
    return ServiceAnswer::Admitted;
}

}  // namespace pelvane::cli
