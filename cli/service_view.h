// What the module service says to this user, in pelvanectl's terms: whether it is there, and
// the modules it serves with the programs it serves on each.
#pragma once

#include "report.h"

#include <string>
#include <vector>

namespace pelvane::cli {

enum class ServiceAnswer { Absent, Admitted, Refused, NoCommonVersion };

// Asks the service that the library would use. Admitted: `modules` holds the modules it serves
// (at the place PELVANE_MODULE names, when it names one). Refused and NoCommonVersion: `reason`
// is the service's text or ours; escape it before printing.
ServiceAnswer AskService(std::vector<ServedModule>& modules, std::string& reason);

}  // namespace pelvane::cli
