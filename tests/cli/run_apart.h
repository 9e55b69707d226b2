// Runs a program for pelvanectl's tests with its standard output and standard error captured
// apart, its exit status, and a deadline after which its process group is killed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::cli_test {

struct Streams {
    int status = -1;  // exit status, or 128 + signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// `environment` entries (NAME=value) are added to this process's environment for the command.
// Returns by the deadline even when a process of the command cannot die (one stuck in the
// kernel keeps the pipes open): the command's first process is killable and waited for.
Streams RunApart(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                 const std::vector<std::string>& environment = {});

// The lines of `text`, without their '\n'.
std::vector<std::string> Lines(std::string_view text);

}  // namespace pelvane::cli_test
