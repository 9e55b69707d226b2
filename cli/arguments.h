// What the command line asks for: the command, the outputs' mask it sends and the options, or
// what is wrong with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::cli {

enum class Command { Set, Mask, Check, List, Help, Version };

struct Request {
    Command command = Command::Help;
    std::uint8_t mask = 0;  // bit k set: output k + 1 on (set and mask)
    bool verbose = false;
    std::string place;  // --module: the module's place on the bus; empty when not given
};

struct Parsed {
    bool ok = false;
    Request request;
    std::string error;  // translated, when not ok
};

// Options may stand anywhere among the words; --help and --version win over everything else.
Parsed ParseArguments(const std::vector<std::string>& words);

// Whether `text` is written as a place on the bus is, as sysfs names it: a bus number, '-',
// then one to seven port numbers joined by '.', each of 1 to 3 digits without a leading zero
// ("1-2", "3-1.4").
bool IsPlace(std::string_view text);

// "1=on 2=off 3=on 4=off"
std::string DescribeOutputs(std::uint8_t mask);

}  // namespace pelvane::cli
