// What the diagnosis found, told to the user, and the exit status that goes with it.
#pragma once

#include "diagnosis.h"

namespace pelvane::cli {

// The exit statuses, the same for every command.
enum ExitStatus : int {
    kDone = 0,
    kNoModule = 1,
    kNotYours = 2,
    kInUse = 3,
    kNoAnswer = 4,
    kUnprepared = 5,
    kUsage = 64,
    kWriteError = 74,  // standard output could not be written
    kRefused = 77,     // started setuid or setgid
};

// Writes what the diagnosis found to standard error and returns its exit status. A module
// that the diagnosis finds ready is status 5 when the library failed to open it, else 0 (said
// only with `verbose`).
int Report(const Diagnosis& diagnosis, bool libraryFailed, bool verbose);

// A module the service serves, and the programs it serves on it.
struct ServedModule {
    std::string place;
    std::vector<Holder> clients;
};

// The service's own answers: what it serves (for check, and for set and mask when the library
// failed), why it refuses this user (`reason` names its group in its first quoted text), or
// that it speaks no version this program does.
int ReportServed(const std::vector<ServedModule>& modules, bool libraryFailed, bool verbose);
int ReportRefusal(const std::string& reason);
int ReportNoCommonVersion(const std::string& reason);
// `list` through the service: one line per module on standard output.
int ReportServedList(const std::vector<ServedModule>& modules);

// Writes one line per module to standard output: its place, bus and address, and who uses it.
// With none, says so on standard error. Returns the exit status.
int ReportList(const std::vector<ModuleSeen>& modules, bool busListed);

}  // namespace pelvane::cli
