// Runs a program for an end-to-end test: its standard output and error captured together, its
// exit status, and a deadline after which it is killed, so a hang fails the test instead of
// stalling it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::e2e {

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    bool timedOut = false;
    std::string output;
    std::chrono::milliseconds elapsed{0};
};

// `environment` entries (NAME=value) are added to this process's environment for the command.
CommandResult RunCommand(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                         const std::vector<std::string>& environment = {});

// The lines of `output` that start with `prefix`, without it, in order.
std::vector<std::string> LinesAfter(const std::string& output, std::string_view prefix);

// A client program run under the virtual module, whose every line is "PREFIX RESULT (N ms)".
struct ModuleSession {
    CommandResult run;
    std::vector<std::string> client;  // each RESULT, in order
    std::vector<long> milliseconds;   // each N
    std::vector<std::string> moduleLines;
};

// Runs `virtual-module OPTION... -- CLIENT STEP...`.
ModuleSession RunUnderModule(const std::string& virtualModule,
                             const std::vector<std::string>& moduleOptions,
                             const std::string& client, std::string_view clientPrefix,
                             const std::vector<std::string>& steps, std::chrono::milliseconds limit,
                             const std::vector<std::string>& environment = {});

}  // namespace pelvane::e2e
