// The diagnosis in words.
#include "report.h"

#include "text.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>

namespace pelvane::cli {

namespace {

// Names from the user database, which may come from a directory service: shown Printable too.
std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? Printable(entry->pw_name) : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? Printable(entry->gr_name) : std::to_string(gid);
}

std::string Where(const UsbDeviceSeen& device) {
    return Format(_("bus %d, address %d"), device.bus, device.address);
}

void ListDevices(const Diagnosis& diagnosis) {
    if (diagnosis.devices.empty()) {
        Say(_("no USB device is plugged in"));
    }
    for (const UsbDeviceSeen& device : diagnosis.devices) {
        Say(Format(_("plugged in: %04x:%04x (%s)"), device.vendor, device.product,
                   Where(device).c_str()));
    }
}

}  // namespace

int Report(const Diagnosis& diagnosis, bool libraryFailed, bool verbose) {
    if (diagnosis.verdict == Verdict::NoModule) {
        Say(diagnosis.busListed ? _("no module is plugged in (USB device 0c70:0000)")
                                : _("no module is plugged in: USB devices cannot be listed here"));
        if (verbose) {
            ListDevices(diagnosis);
        }
        return kNoModule;
    }
    const std::string where = Where(diagnosis.module);
    if (diagnosis.modules > 1) {
        Say(Format(_("%d modules are plugged in; the one used is at %s"), diagnosis.modules,
                   where.c_str()));
    }
    switch (diagnosis.verdict) {
        case Verdict::NotYours:
            Say(Format(_("the module is plugged in (%s), but this user may not open %s "
                         "(owner %s, group %s, mode %04o)"),
                       where.c_str(), diagnosis.node.path.c_str(),
                       UserName(diagnosis.node.owner).c_str(),
                       GroupName(diagnosis.node.group).c_str(),
                       static_cast<unsigned>(diagnosis.node.mode)));
            Say(
                _("install the udev rule that gives it to the user at the seat, then unplug and "
                  "replug the module:"));
            std::fprintf(stderr, "  echo '%s' | sudo tee /etc/udev/rules.d/%s >/dev/null\n",
                         PELVANE_UDEV_RULE, PELVANE_UDEV_RULE_FILE);
            std::fprintf(stderr, "  sudo udevadm control --reload\n");
            return kNotYours;
        case Verdict::InUse: {
            std::string programs;
            for (const Holder& holder : diagnosis.holders) {
                if (!programs.empty()) {
                    programs += ", ";
                }
                programs += Format(_("%s (process %d)"), Printable(holder.program).c_str(),
                                   static_cast<int>(holder.pid));
            }
            Say(programs.empty()
                    ? Format(_("the module (%s) is in use by another program, which this user "
                               "may not see"),
                             where.c_str())
                    : Format(_("the module (%s) is in use by another program: %s"), where.c_str(),
                             programs.c_str()));
            return kInUse;
        }
        default:
            break;
    }
    if (libraryFailed) {
        Say(Format(_("the module (%s) was found but could not be prepared"), where.c_str()));
        return kUnprepared;
    }
    if (verbose) {
        Say(Format(_("the module (%s, %s) is ready"), where.c_str(), diagnosis.node.path.c_str()));
    }
    return kDone;
}

}  // namespace pelvane::cli
