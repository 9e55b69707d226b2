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

}  // namespace pelvane::cli
