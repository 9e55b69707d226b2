// virtual-module: plugs an emulated output module in (umockdev) and runs a command with the
// emulation in place, printing every command the module receives. See README.md.
#include "output_module.h"

#include <glib-unix.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Turns the command line into a set of emulated devices and faults, plugs them into a umockdev
// testbed and spawns the command beside them. The options are parsed before anything else, so a
// bad one ends the program early. The preload check must come before the testbed is created; when
// it replaces the process, main starts over with the same arguments and parses them again. From
// then on a GLib main loop runs until the child ends, and the child's status becomes the program's
// own.
extern char** environ;

namespace {

using pelvane::tools::ModuleFaults;
using pelvane::tools::OutputModule;
using pelvane::tools::Report;
using pelvane::tools::UnplugEnd;
using pelvane::tools::UsbfsDevice;
using pelvane::tools::UsbfsDeviceInfo;

// Also the code for bad usage and for a failed restart under the preload.
constexpr int kSetupFailure = 125;
constexpr int kCannotStart = 127;
// Without a slash in it, the dynamic linker looks this name up on its usual search path.
constexpr const char* kPreload = "libumockdev-preload.so.0";

// By default one module without faults is plugged in. The command points into argv, whose closing
// null pointer also ends the list handed to posix_spawnp.
struct Options {
    unsigned others = 0;
    unsigned modules = 1;
    ModuleFaults faults;
    char** command = nullptr;
};

void Usage() {
    std::fputs(
        "usage: virtual-module [--others=N] [--modules=N] [--no-module] [--unwritable]\n"
        "                      [--setting-error=eproto|etimedout] [--no-reply]\n"
        "                      [--short-reply=LIST] [--write-error=LIST] [--stall=LIST]\n"
        "                      [--unplug-after=N] [--unplug-at=MS]\n"
        "                      [--unplug-ends=enodev|eproto|eilseq|etime|hotplug]\n"
        "                      [--reply-delay=MS] [--control-delay=MS]\n"
        "                      [--kernel-driver] -- COMMAND [ARG...]\n",
        stderr);
}

// Takes digits only, so "-1" and "+1" fail. Six characters at most keep the result at 999999 or
// below, which fits an unsigned and an int. On a bad character the digits before it stay in
// number: "12x" fails and leaves 12.
bool ParseNumber(std::string_view text, unsigned& number) {
    if (text.empty() || text.size() > 6) {
        return false;
    }
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// Numbers from 1, separated by commas; with `marked`, a number written rN goes there instead.
bool ParseList(std::string_view text, std::set<unsigned>& numbers,
               std::set<unsigned>* marked = nullptr) {
    while (true) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        std::set<unsigned>* into = &numbers;
        if (marked != nullptr && !item.empty() && item.front() == 'r') {
            item.remove_prefix(1);
            into = marked;
        }
        unsigned number;
        // An empty item fails here, so "", "1," and "1,,2" are all refused, as is an r where no
        // marked set was given. Items before the bad one stay in the sets.
        if (!ParseNumber(item, number) || number == 0) {
            return false;
        }
        into->insert(number);
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

// How a transfer under way ends at the unplug: ENODEV first, a transfer error first, or
// cancelled by the host once it has heard of the removal.
bool ParseUnplugEnd(std::string_view text, ModuleFaults& faults) {
    const std::pair<std::string_view, int> errors[] = {
        {"eproto", EPROTO}, {"eilseq", EILSEQ}, {"etime", ETIME}};
    for (const auto& [name, number] : errors) {
        if (text == name) {
            faults.unplugEnd = UnplugEnd::TransferError;
            faults.unplugErrno = number;
            return true;
        }
    }
    // These two endings set no errno, so unplugErrno keeps what an earlier option gave it.
    if (text == "enodev" || text == "hotplug") {
        faults.unplugEnd = text == "enodev" ? UnplugEnd::NoDevice : UnplugEnd::Hotplug;
        return true;
    }
    return false;
}

// Succeeds only on reaching "--" with a command behind it; whatever follows belongs to the command
// and is not examined. Options apply in order, so "--no-module --modules=2" gives two modules,
// while repeated lists add up.
bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The names passed in end with "=", so "--modules" alone matches nothing and is reported
        // as a bad option. The output is written only on a match.
        auto value = [&](std::string_view name, std::string_view& out) {
            if (arg.substr(0, name.size()) != name) {
                return false;
            }
            out = arg.substr(name.size());
            return true;
        };
        std::string_view text;
        bool ok = true;
        if (arg == "--") {
            if (i + 1 >= argc) {
                return false;
            }
            options.command = argv + i + 1;
            return true;
        } else if (arg == "--no-module") {
            options.modules = 0;
        } else if (arg == "--unwritable") {
            options.faults.unwritable = true;
        } else if (value("--setting-error=", text)) {
            ok = text == "eproto" || text == "etimedout";
            options.faults.settingError = text == "eproto" ? EPROTO : ETIMEDOUT;
        } else if (value("--unplug-ends=", text)) {
            ok = ParseUnplugEnd(text, options.faults);
        } else if (arg == "--no-reply") {
            options.faults.noReply = true;
        } else if (arg == "--kernel-driver") {
            options.faults.kernelDriver = true;
        } else if (value("--others=", text)) {
            ok = ParseNumber(text, options.others) && options.others <= 100;
        } else if (value("--modules=", text)) {
            ok = ParseNumber(text, options.modules) && options.modules <= 100;
        } else if (value("--short-reply=", text)) {
            ok = ParseList(text, options.faults.shortReplies);
        } else if (value("--write-error=", text)) {
            ok = ParseList(text, options.faults.writeErrors);
        } else if (value("--stall=", text)) {
            // For example "2,r3" stalls the write of command 2 and the read of reply 3.
            ok = ParseList(text, options.faults.stalledWrites, &options.faults.stalledReads);
        } else if (value("--unplug-after=", text)) {
            // Zero is refused because the module compares this with a reply count that is already
            // 1 at the first reply.
            ok = ParseNumber(text, options.faults.unplugAfter) && options.faults.unplugAfter > 0;
        } else if (value("--unplug-at=", text)) {
            unsigned ms = 0;
            ok = ParseNumber(text, ms);
            // Zero is a valid delay, since the module takes only a negative value as no timed
            // unplug. The delay runs from the first command the module receives.
            options.faults.unplugAtMs = static_cast<int>(ms);
        } else if (value("--reply-delay=", text)) {
            ok = ParseNumber(text, options.faults.replyDelayMs);
        } else if (value("--control-delay=", text)) {
            ok = ParseNumber(text, options.faults.controlDelayMs);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "virtual-module: bad option: %s\n", argv[i]);
            return false;
        }
    }
    // The arguments ran out without a "--".
    return false;
}

// The emulation of uevents only works in a process that runs under the preload itself, so the
// program starts itself again under it when it is not.
void EnsurePreloaded(char** argv) {
    // This test also stops the restarted process from starting itself yet again.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) {
        return;
    }
    // Libraries already preloaded are kept behind this one: "a.so" becomes
    // "libumockdev-preload.so.0:a.so".
    std::string value = kPreload;
    if (preload != nullptr && *preload != '\0') {
        value += ":";
        value += preload;
    }
    setenv("LD_PRELOAD", value.c_str(), 1);
    // The link leads to the running binary whatever argv[0] or the working directory is. execv
    // returns only on failure.
    execv("/proc/self/exe", argv);
    std::perror("virtual-module: cannot run itself under the umockdev preload");
    std::exit(kSetupFailure);
}

// Every device sits on bus 1, at port address - 1 of its root hub.
std::string Place(int address) {
    return "(bus 1, adresse " + std::to_string(address) + ", emplacement 1-" +
           std::to_string(address - 1) + ")";
}

// Shared by RunCommand, the child watch and the signal handlers through a plain pointer, so it
// must outlive the main loop.
struct Run {
    GMainLoop* loop = nullptr;
    pid_t child = -1;
    int status = 0;
};

// The emulation stays until the child has ended, so a signal that would end this program is
// passed on to the child instead.
template <int Signal>
gboolean PassOn(gpointer data) {
    // The handlers are installed only after a successful spawn; with the initial -1, kill would
    // signal every process it is allowed to.
    kill(static_cast<Run*>(data)->child, Signal);
    return G_SOURCE_CONTINUE;
}

int RunCommand(const Options& options) {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    std::vector<std::unique_ptr<UsbfsDevice>> devices;
    std::string error;
    // Addresses run on through both loops: with two others and two modules, the others get 2 and 3
    // and the modules 4 and 5, on ports 1 to 4.
    int address = 2;
    for (unsigned i = 0; i < options.others; ++i, ++address) {
        devices.push_back(std::make_unique<UsbfsDevice>(
            testbed,
            UsbfsDeviceInfo{1, address, address - 1, pelvane::tools::OtherDeviceDescriptors()}));
        if (!devices.back()->Plug(error)) {
            break;
        }
        Report("autre appareil 1234:5678 " + Place(address));
    }
    // A failure among the other devices leaves its text in error, which skips the modules too.
    for (unsigned i = 0; error.empty() && i < options.modules; ++i, ++address) {
        devices.push_back(std::make_unique<OutputModule>(testbed, address, address - 1,
                                                         options.faults, options.modules > 1));
        if (devices.back()->Plug(error)) {
            Report("module 0c70:0000 " + Place(address) +
                   (options.faults.kernelDriver
                        ? std::string(", interface 0 liée au pilote noyau ") +
                              pelvane::tools::KernelDriverName
                        : ""));
        }
    }

    // The bounding set is inherited by the child and limits what it gains at exec, so the drop
    // must precede the spawn. This process keeps the capability it already holds.
    if (options.faults.unwritable) {
        // Root may write to any file: without this capability the command is held to the
        // node's mode as any other user is (for others the call fails, and is not needed).
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    }
    Run run;
    int result = kSetupFailure;
    if (!error.empty()) {
        std::fprintf(stderr, "virtual-module: cannot set up the emulation: %s\n", error.c_str());
    } else if (const int failed = posix_spawnp(&run.child, options.command[0], nullptr, nullptr,
                                               options.command, environ);
               failed != 0) {
        // posix_spawnp returns the error number itself, so errno is not consulted.
        std::fprintf(stderr, "virtual-module: cannot start %s: %s\n", options.command[0],
                     std::strerror(failed));
        result = kCannotStart;
    } else {
        run.loop = g_main_loop_new(nullptr, FALSE);
        // The watch reaps the child and still fires if the child ended before it was added.
        g_child_watch_add(
            run.child,
            [](GPid, gint status, gpointer data) {
                auto* ended = static_cast<Run*>(data);
                ended->status = status;
                g_main_loop_quit(ended->loop);
            },
            &run);
        const guint interrupt = g_unix_signal_add(SIGINT, PassOn<SIGINT>, &run);
        const guint terminate = g_unix_signal_add(SIGTERM, PassOn<SIGTERM>, &run);
        g_main_loop_run(run.loop);
        // The handlers hold a pointer to the local run, so they must go before this function
        // returns. The child watch removes itself after its single call.
        g_source_remove(interrupt);
        g_source_remove(terminate);
        g_main_loop_unref(run.loop);
        // Follows the shell's convention: exit code 3 stays 3, and death by SIGTERM (15) gives
        // 143.
        result = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 128 + WTERMSIG(run.status);
    }

    // Every reference to the testbed must go, or its directory is left behind.
    devices.clear();
    g_object_unref(testbed);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage();
        return kSetupFailure;
    }
    EnsurePreloaded(argv);
    return RunCommand(options);
}
