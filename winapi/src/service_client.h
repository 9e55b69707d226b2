// The service client: in a process that uses pelvaned, the drivers of the classes the service
// serves are reached over one Unix socket instead of running in this process.
#pragma once

#include <pelvane/io_manager.h>

namespace pelvane::winapi {

// The driver that serves `interfaceClass` through the service, or null when the in-process
// driver registered for it is to serve it. Whether this process uses the service is decided at
// the first call, once: it does when PELVANE_SOCKET (or else the default socket) names a
// socket that answers. A service that refuses this user, or speaks no common version, still
// serves: it lists nothing and opens nothing, so that no program falls back silently.
Driver* ServiceDriverFor(const GUID& interfaceClass);

}  // namespace pelvane::winapi
