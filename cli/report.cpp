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
    // getpwuid() returns null when the uid has no entry or the lookup fails; the number is shown
    // then. The entry lies in storage that later lookups may overwrite, so the name is turned into
    // a string at once.
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? Printable(entry->pw_name) : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? Printable(entry->gr_name) : std::to_string(gid);
}

// Bus and address also make up the node's path: bus 1, address 5 is /dev/bus/usb/001/005.
std::string Where(const UsbDeviceSeen& device) {
    return Format(_("bus %d, address %d"), device.bus, device.address);
}

// Joins the holders in the order given, as in "cat (process 812), vim (process 900)". No holders
// give an empty string, which Report takes as the sign that the program cannot be named.
std::string Users(const std::vector<Holder>& holders) {
    std::string programs;
    for (const Holder& holder : holders) {
        if (!programs.empty()) {
            programs += ", ";
        }
        // Format reads the program's name through a pointer into a temporary string, which lives
        // until the end of this statement.
        programs += Format(_("%s (process %d)"), Printable(holder.program).c_str(),
                           static_cast<int>(holder.pid));
    }
    return programs;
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

// The verdict NoModule is dealt with first because Diagnose leaves `module` and `node` unfilled
// then; everything below relies on them.
int Report(const Diagnosis& diagnosis, bool libraryFailed, bool verbose) {
    if (diagnosis.verdict == Verdict::NoModule) {
        // Asked before the place: when the bus could not be listed, nothing is known about any
        // place on it.
        if (!diagnosis.busListed) {
            Say(_("no module is plugged in: USB devices cannot be listed here"));
        } else if (!diagnosis.place.empty()) {
            Say(Format(_("no module is plugged in at %s (USB device 0c70:0000)"),
                       Printable(diagnosis.place).c_str()));
        } else {
            Say(_("no module is plugged in (USB device 0c70:0000)"));
        }
        if (verbose) {
            ListDevices(diagnosis);
        }
        return kNoModule;
    }
    const std::string where = Where(diagnosis.module);
    // `modules` counts the matching modules whether or not this user may open them, so the one
    // named here need not be the first on the bus.
    if (diagnosis.modules > 1) {
        Say(Format(_("%d modules are plugged in; the one used is at %s"), diagnosis.modules,
                   where.c_str()));
    }
    switch (diagnosis.verdict) {
        case Verdict::NotYours:
            // With this verdict no matching module may be opened, and the node described is that
            // of the first one. The mode is printed in octal, so read and write for owner and
            // group shows as 0660.
            Say(Format(_("the module is plugged in (%s), but this user may not open %s "
                         "(owner %s, group %s, mode %04o)"),
                       where.c_str(), diagnosis.node.path.c_str(),
                       UserName(diagnosis.node.owner).c_str(),
                       GroupName(diagnosis.node.group).c_str(),
                       static_cast<unsigned>(diagnosis.node.mode)));
            Say(
                _("install the udev rule that gives it to the user at the seat, then unplug and "
                  "replug the module:"));
            // The commands are not passed through _(), so they stay the same in every language.
            // The shell gets the rule between single quotes, so the rule must hold no single quote
            // itself.
            std::fprintf(stderr, "  echo '%s' | sudo tee /etc/udev/rules.d/%s >/dev/null\n",
                         PELVANE_UDEV_RULE, PELVANE_UDEV_RULE_FILE);
            // udev applies rules when a device appears, hence the replugging asked for above, once
            // the rules are reloaded.
            std::fprintf(stderr, "  sudo udevadm control --reload\n");
            return kNotYours;
        // The braces keep `programs` in this case: without them the jump to `default` would cross
        // its initialisation, which C++ forbids.
        case Verdict::InUse: {
            // The claim comes from the kernel, but the holders come from /proc, where FindHolders
            // skips processes whose files it may not list. A claimed module can therefore have no
            // known holder.
            const std::string programs = Users(diagnosis.holders);
            Say(programs.empty()
                    ? Format(_("the module (%s) is in use by another program, which this user "
                               "may not see"),
                             where.c_str())
                    : Format(_("the module (%s) is in use by another program: %s"), where.c_str(),
                             programs.c_str()));
            return kInUse;
        }
        // Only Ready comes here.
        default:
            break;
    }
    // The diagnosis sees nothing in the way, yet the library failed. Only Send passes true;
    // `check` goes on to report the module as ready.
    if (libraryFailed) {
        Say(Format(_("the module (%s) was found but could not be prepared"), where.c_str()));
        return kUnprepared;
    }
    if (verbose) {
        Say(Format(_("the module (%s, %s) is ready"), where.c_str(), diagnosis.node.path.c_str()));
    }
    return kDone;
}

int ReportList(const std::vector<ModuleSeen>& modules, bool busListed) {
    if (modules.empty()) {
        const std::string place = WantedPlace();
        Say(!busListed      ? _("no module is plugged in: USB devices cannot be listed here")
            : place.empty() ? _("no module is plugged in (USB device 0c70:0000)")
                            : Format(_("no module is plugged in at %s (USB device 0c70:0000)"),
                                     Printable(place).c_str()));
        return kNoModule;
    }
    // From here the status is kDone whatever the lines say: a module that is in use or may not be
    // opened is still a successful listing.
    for (const ModuleSeen& module : modules) {
        std::string use;
        // Must come before the test of `claimed`: ListModules asks the kernel only about nodes
        // this user may open, so for the others false does not mean free.
        if (!module.node.mayOpen) {
            use = Format(_("this user may not open %s"), module.node.path.c_str());
        } else if (!module.claimed) {
            use = _("free");
        } else if (module.holders.empty()) {
            use = _("in use by a program this user may not see");
        } else {
            use = Format(_("in use by %s"), Users(module.holders).c_str());
        }
        // The place first, as --module takes it, for scripts to cut.
        std::printf("%s\n", Format(_("%s (%s): %s"), Printable(module.device.place).c_str(),
                                   Where(module.device).c_str(), use.c_str())
                                .c_str());
    }
    return kDone;
}

namespace {

// The service says nothing of what it does not serve: there is no module at this place for it.
int NoModuleServed() {
    // WantedPlace reads the environment, where Run has already put the place given with --module.
    const std::string place = WantedPlace();
    Say(place.empty()
            ? _("the module service serves no module (USB device 0c70:0000)")
            : Format(_("the module service serves no module at %s"), Printable(place).c_str()));
    return kNoModule;
}

// The first text between single quotes, or empty.
std::string FirstQuoted(const std::string& text) {
    // For "group 'usb' only", open is 6 and close is 10, so the 3 characters from 7 on are
    // returned.
    const std::size_t open = text.find('\'');
    // Without a first quote the second search is skipped, since npos + 1 wraps to 0 and would
    // search from the start. A lone quote gives an empty result, and so does an empty pair.
    const std::size_t close = open == std::string::npos ? open : text.find('\'', open + 1);
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

}  // namespace

int ReportServed(const std::vector<ServedModule>& modules, bool libraryFailed, bool verbose) {
    if (modules.empty()) {
        return NoModuleServed();
    }
    // Only the first module served is named, even when there are several.
    const std::string place = Printable(modules.front().place);
    if (libraryFailed) {
        Say(Format(_("the module at %s, served by the module service, could not be prepared"),
                   place.c_str()));
        return kUnprepared;
    }
    if (verbose) {
        Say(Format(_("the module at %s is ready, through the module service"), place.c_str()));
    }
    return kDone;
}

// The status is the same on both paths; the quoted group only decides whether advice on joining it
// can be given. Without one, the service's reason is shown whole.
int ReportRefusal(const std::string& reason) {
    const std::string group = FirstQuoted(reason);
    if (group.empty()) {
        Say(Format(_("the module service refuses this user: %s"), Printable(reason).c_str()));
        return kNotYours;
    }
    const std::string name = Printable(group);
    Say(Format(_("the module service refuses this user: it serves root, the members of group %s "
                 "and the user at the machine's seat"),
               name.c_str()));
    Say(Format(_("to be served from anywhere, join group %s and log in again:"), name.c_str()));
    // The escaped quotes print "$USER" as it stands, for the user's own shell to fill in.
    std::fprintf(stderr, "  sudo usermod -a -G %s \"$USER\"\n", name.c_str());
    return kNotYours;
}

// Shares its status with a module that could not be prepared.
int ReportNoCommonVersion(const std::string& reason) {
    Say(Format(_("the module service speaks no protocol version of this program: %s"),
               Printable(reason).c_str()));
    return kUnprepared;
}

int ReportServedList(const std::vector<ServedModule>& modules) {
    if (modules.empty()) {
        return NoModuleServed();
    }
    for (const ServedModule& module : modules) {
        // The service's answer has no separate claim flag, so an empty client list is what counts
        // as free here, unlike in ReportList.
        const std::string use = module.clients.empty()
                                    ? std::string(_("free"))
                                    : Format(_("in use by %s"), Users(module.clients).c_str());
        std::printf("%s\n",
                    Format(_("%s: %s"), Printable(module.place).c_str(), use.c_str()).c_str());
    }
    return kDone;
}

}  // namespace pelvane::cli
