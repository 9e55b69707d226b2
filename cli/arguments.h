// What the command line asks for: the command, the outputs' mask it sends and the options, or
// what is wrong with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelvane::cli {

enum class Command { Set, Mask, Check, Help, Version };

struct Request {
    Command command = Command::Help;
    std::uint8_t mask = 0;  // bit k set: output k + 1 on (set and mask)
    bool verbose = false;
};

struct Parsed {
    bool ok = false;
    Request request;
    std::string error;  // translated, when not ok
};

// Options may stand anywhere among the words; --help and --version win over everything else.
Parsed ParseArguments(const std::vector<std::string>& words);

// "1=on 2=off 3=on 4=off"
std::string DescribeOutputs(std::uint8_t mask);

}  // namespace pelvane::cli
