// pelvanectl: switches the module's four outputs from scripts, and says why the module cannot
// be opened. It reaches the module only through DllPelvane's three functions.
#include "arguments.h"
#include "diagnosis.h"
#include "report.h"
#include "service_view.h"
#include "streams.h"
#include "text.h"

#include <DllPelvane.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace pelvane::cli;

void PrintUsage(std::FILE* to) {
    std::fputs(
        _("Usage: pelvanectl [-v] [--module PLACE] set [OUTPUT...] | mask VALUE | check | list\n"),
        to);
}

void PrintHelp() {
    PrintUsage(stdout);
    std::fputs(
        _("Switches the four outputs of the USB output module.\n"
          "\n"
          "Commands:\n"
          "  set [OUTPUT...]  the outputs listed (1 to 4) on, the others off;\n"
          "                   none listed: all off\n"
          "  mask VALUE       all four at once, 0 to 15, bit k for output k + 1\n"
          "                   (decimal, 0x.., 0b..)\n"
          "  check            whether the module is plugged in, yours to open and free;\n"
          "                   sends nothing\n"
          "  list             every module plugged in, with its place on the bus and the\n"
          "                   programs using it; sends nothing\n"
          "\n"
          "Options:\n"
          "  -v, --verbose    set, mask: print the outputs' state as sent;\n"
          "                   check: list what is plugged in, and say when the module is ready\n"
          "  --module PLACE   use the module at that place on the bus, as list shows it\n"
          "                   (1-2, 3-1.4): the environment's PELVANE_MODULE for the library\n"
          "  -h, --help       print this help\n"
          "  -V, --version    print the version\n"
          "  --               end of the options: the words after it are the command\n"
          "                   and its arguments\n"
          "\n"
          "Exit status:\n"
          "  0   done (check: the module is ready)\n"
          "  1   no module is plugged in\n"
          "  2   the module is plugged in but this user may not open it, or the module\n"
          "      service refuses this user\n"
          "  3   the module is in use by another program\n"
          "  4   the module was opened but did not answer the command\n"
          "  5   the module was found but could not be prepared\n"
          "  64  usage error\n"
          "  74  the output could not be written\n"
          "  77  pelvanectl was started setuid or setgid, which it refuses\n"),
        stdout);
}

// Why the module could not be opened (`libraryFailed`), or whether it can be: what the module
// service says when there is one, else the bus as this process sees it.
int Explain(bool libraryFailed, bool verbose) {
    std::vector<ServedModule> modules;
    std::string reason;
    switch (AskService(modules, reason)) {
        case ServiceAnswer::Absent:
            break;
        case ServiceAnswer::Admitted:
            return ReportServed(modules, libraryFailed, verbose);
        case ServiceAnswer::Refused:
            return ReportRefusal(reason);
        case ServiceAnswer::NoCommonVersion:
            return ReportNoCommonVersion(reason);
    }
    return Report(Diagnose(), libraryFailed, verbose);
}

// Opens the module, sends the one command and closes it again.
int Send(const Request& request) {
    if (!OpenPelvane()) {
        // What the failed search left open goes before the diagnosis looks for holders.
        ClosePelvane();
        return Explain(true, request.verbose);
    }
    const bool answered = SendPelvane(request.mask);
    ClosePelvane();
    if (!answered) {
        Say(_("the module was opened but did not answer the command"));
        return kNoAnswer;
    }
    if (request.verbose) {
        std::printf("%s\n", DescribeOutputs(request.mask).c_str());
    }
    return kDone;
}

// Every module, with its place and who uses it.
int List() {
    std::vector<ServedModule> served;
    std::string reason;
    switch (AskService(served, reason)) {
        case ServiceAnswer::Absent:
            break;
        case ServiceAnswer::Admitted:
            return ReportServedList(served);
        case ServiceAnswer::Refused:
            return ReportRefusal(reason);
        case ServiceAnswer::NoCommonVersion:
            return ReportNoCommonVersion(reason);
    }
    std::vector<ModuleSeen> modules;
    const bool listed = ListModules(modules);
    return ReportList(modules, listed);
}

// Started setuid or setgid (or with file capabilities), the diagnosis would judge the node with
// the wrong user's rights and the catalogues would be looked up for another user's program.
bool RunsWithOthersRights() {
    return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

int Run(const std::vector<std::string>& words) {
    const Parsed parsed = ParseArguments(words);
    if (!parsed.ok) {
        Say(parsed.error);
        PrintUsage(stderr);
        return kUsage;
    }
    const Request& request = parsed.request;
    // The library's driver reads it at its first search, and the diagnosis as the driver does.
    if (!request.place.empty()) {
        setenv("PELVANE_MODULE", request.place.c_str(), 1);
    }
    switch (request.command) {
        case Command::Help:
            PrintHelp();
            return kDone;
        case Command::Version:
            std::printf("pelvanectl %s\n", PELVANE_VERSION);
            return kDone;
        case Command::Check:
            return Explain(false, request.verbose);
        case Command::List:
            return List();
        case Command::Set:
        case Command::Mask:
            return Send(request);
    }
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    GuardStandardStreams();
    if (RunsWithOthersRights()) {
        // Not translated: the catalogue is one more thing looked up for the wrong user.
        std::fputs("pelvanectl: refusing to run setuid or setgid\n", stderr);
        return kRefused;
    }
    const int status = Run(std::vector<std::string>(argv + 1, argv + argc));
    if (const int error = FinishStandardOutput(); error != 0) {
        Say(Format(_("write error on standard output: %s"), std::strerror(error)));
        return kWriteError;
    }
    return status;
}
