// Several modules on the virtual module's bus: PELVANE_MODULE points the real library, through
// real libusb, at the module plugged in at one place, and only that module hears the commands.
#include "run_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

// The place of each command the module lines report, "1-2" for "commande 1: ... [1-2]"; the
// virtual module names the place when several modules are plugged in.
std::vector<std::string> PlacesOfCommands(const std::vector<std::string>& moduleLines) {
    const std::regex command(R"(^commande \d+: .* -> sorties: .*\[(\d+-[\d.]+)\]$)");
    std::vector<std::string> places;
    for (const std::string& line : moduleLines) {
        std::smatch match;
        if (std::regex_search(line, match, command)) {
            places.push_back(match[1]);
        }
    }
    return places;
}

struct PlaceCase {
    const char* name;
    std::vector<std::string> moduleOptions;
    std::vector<std::string> environment;
    std::vector<std::string> client;
    std::vector<std::string> commandsAt;
};

const PlaceCase kPlaceCases[] = {
    {"SecondModule",
     {"--modules=2"},
     {"PELVANE_MODULE=1-2"},
     {"open true", "send 5 true", "send 0 true", "close"},
     {"1-2", "1-2"}},
    {"FirstModule",
     {"--modules=2"},
     {"PELVANE_MODULE=1-1"},
     {"open true", "send 5 true", "send 0 true", "close"},
     {"1-1", "1-1"}},
    // Without a place the library takes the first module it finds.
    {"NoPlace",
     {"--modules=2"},
     {},
     {"open true", "send 5 true", "send 0 true", "close"},
     {"1-1", "1-1"}},
    {"EmptyPlace",
     {"--modules=2"},
     {"PELVANE_MODULE="},
     {"open true", "send 5 true", "send 0 true", "close"},
     {"1-1", "1-1"}},
    {"NothingThere",
     {"--modules=2"},
     {"PELVANE_MODULE=1-3"},
     {"open false", "send 5 false", "send 0 false", "close"},
     {}},
    // The driver filters by place alone: the device at 1-1 is no module, so none is found, though
    // two are plugged in behind it.
    {"AnotherDeviceThere",
     {"--others=1", "--modules=2"},
     {"PELVANE_MODULE=1-1"},
     {"open false", "send 5 false", "send 0 false", "close"},
     {}},
    {"ModuleBehindAnotherDevice",
     {"--others=1", "--modules=2"},
     {"PELVANE_MODULE=1-3"},
     {"open true", "send 5 true", "send 0 true", "close"},
     {"1-3", "1-3"}},
};

void PrintTo(const PlaceCase& c, std::ostream* out) {
    *out << c.name;
}

class PlaceOnVirtualModule : public testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceOnVirtualModule, OnlyTheModuleAtThePlaceHearsTheCommands) {
    const PlaceCase& c = GetParam();
    const ModuleSession session = RunUnderModule(
        VIRTUAL_MODULE, c.moduleOptions, PELVANE_CLIENT,
        "client: ", {"open", "send", "5", "send", "0", "close"}, kRunLimit, c.environment);
    ASSERT_FALSE(session.run.timedOut) << session.run.output;
    EXPECT_EQ(session.run.status, 0) << session.run.output;
    EXPECT_EQ(session.client, c.client) << session.run.output;
    EXPECT_EQ(PlacesOfCommands(session.moduleLines), c.commandsAt) << session.run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceOnVirtualModule, testing::ValuesIn(kPlaceCases),
                         [](const testing::TestParamInfo<PlaceCase>& param) {
                             return std::string(param.param.name);
                         });

// Two programs at once, each pointed at its own module, both switch theirs: neither claims the
// other's module.
TEST(PlaceOnVirtualModule, TwoProgramsEachOnItsOwnModule) {
    const std::string client = PELVANE_CLIENT;
    const std::string script = "PELVANE_MODULE=1-1 '" + client +
                               "' open send 1 send 2 close > /dev/null & first=$!; "
                               "PELVANE_MODULE=1-2 '" +
                               client +
                               "' open send 4 send 8 close > /dev/null; second=$?; "
                               "wait $first && test $second -eq 0";
    const CommandResult run =
        RunCommand({VIRTUAL_MODULE, "--modules=2", "--", "/bin/sh", "-c", script}, kRunLimit);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    // Each module's outputs as its commands set them, with the module's place.
    const std::regex command(R"(^commande \d+: .* -> sorties: ([^;]*);.*\[(\d+-[\d.]+)\]$)");
    std::vector<std::string> outputs;
    for (const std::string& line : LinesAfter(run.output, "virtual-module: ")) {
        std::smatch match;
        if (std::regex_search(line, match, command)) {
            outputs.push_back(std::string(match[2]) + ": " + std::string(match[1]));
        }
    }
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{
                           "1-1: 1=off 2=on 3=off 4=off",
                           "1-1: 1=on 2=off 3=off 4=off",
                           "1-2: 1=off 2=off 3=off 4=on",
                           "1-2: 1=off 2=off 3=on 4=off",
                       }))
        << run.output;
}

}  // namespace
}  // namespace pelvane::e2e
