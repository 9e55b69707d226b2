// Who the running service admits, with real credentials: pelvaned on the virtual module with
// two modules, a client outside the emulation started as root or as another user (setpriv),
// with or without the service's group, pointed at one module by its place.
#include "run_command.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

// Starts the service on the module, waits for its socket, runs the client outside the
// emulation (without umockdev's preload, so it finds no module of its own), stops the service
// and prints its log after a "service log:" line.
constexpr const char* kScript = R"(
"$SERVICE" --socket "$DIR/socket" $GROUP 2> "$DIR/log" & service=$!
tries=0
while [ ! -S "$DIR/socket" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
env -u LD_PRELOAD -u UMOCKDEV_DIR PELVANE_SOCKET="$DIR/socket" $CLIENT_ENV $AS "$CLIENT" \
    open send 5 close
kill $service; wait $service
echo "service log:"; cat "$DIR/log"
)";

struct AccessCase {
    const char* name;
    std::string groupOption;  // pelvaned's --group, or empty for its default
    std::string as;           // what starts the client: setpriv ..., or empty for root
    std::string place;        // PELVANE_MODULE, or empty
    std::vector<std::string> client;
    std::vector<std::string> commandsAt;
    bool refused;
};

void PrintTo(const AccessCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
// Group 1 is "daemon" on Debian; the test checks that before it relies on it.
constexpr const char* kNobodyInDaemon = "setpriv --reuid=65534 --regid=65534 --groups=1";

const AccessCase kAccessCases[] = {
    {"RootOnTheSecondModule", "", "", "1-2", {"open true", "send 5 true", "close"}, {"1-2"}, false},
    {"AnotherUserIsRefused", "", kNobody, "", {"open false", "send 5 false", "close"}, {}, true},
    {"AGroupMemberIsServed",
     "--group daemon",
     kNobodyInDaemon,
     "1-1",
     {"open true", "send 5 true", "close"},
     {"1-1"},
     false},
    {"AMemberOfAnotherGroupIsRefused",
     "--group daemon",
     kNobody,
     "",
     {"open false", "send 5 false", "close"},
     {},
     true},
    {"AMissingGroupAdmitsNobody",
     "--group pelvane-test-no-such-group",
     kNobodyInDaemon,
     "",
     {"open false", "send 5 false", "close"},
     {},
     true},
};

class AccessOnService : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessOnService, TheServiceAdmitsByTheSocketsCredentials) {
    const AccessCase& c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a client as another user";
    }
    const group* daemon = getgrgid(1);
    if (daemon == nullptr || std::string(daemon->gr_name) != "daemon") {
        GTEST_SKIP() << "group 1 is not 'daemon' here";
    }
    char pattern[] = "/tmp/pelvane-access-e2e-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    // The client may be another user: it must reach the socket.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
    const CommandResult run =
        RunCommand({VIRTUAL_MODULE, "--modules=2", "--", "/bin/sh", "-c", kScript}, kRunLimit,
                   {"SERVICE=" PELVANED, "CLIENT=" PELVANE_CLIENT, "DIR=" + directory,
                    "GROUP=" + c.groupOption, "AS=" + c.as,
                    "CLIENT_ENV=" + (c.place.empty() ? std::string("PELVANE_MODULE=")
                                                     : "PELVANE_MODULE=" + c.place)});
    std::filesystem::remove_all(directory);
    ASSERT_FALSE(run.timedOut) << run.output;

    EXPECT_EQ(LinesAfter(run.output, "client: ").size(), c.client.size()) << run.output;
    std::vector<std::string> client;
    const std::regex result(R"(^(.*) \(\d+ ms\)$)");
    for (const std::string& line : LinesAfter(run.output, "client: ")) {
        std::smatch match;
        client.push_back(std::regex_search(line, match, result) ? std::string(match[1]) : line);
    }
    EXPECT_EQ(client, c.client) << run.output;

    std::vector<std::string> places;
    const std::regex command(R"(^commande \d+: .* -> sorties: .*\[(\d+-[\d.]+)\]$)");
    for (const std::string& line : LinesAfter(run.output, "virtual-module: ")) {
        std::smatch match;
        if (std::regex_search(line, match, command)) {
            places.push_back(match[1]);
        }
    }
    EXPECT_EQ(places, c.commandsAt) << run.output;

    const std::string log = run.output.substr(run.output.find("service log:"));
    const bool refused = log.find(" refused: ") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << log;
    if (refused) {
        // The reason the service gives names its group.
        const std::string group =
            c.groupOption.empty() ? std::string("pelvane") : c.groupOption.substr(8);
        EXPECT_NE(log.find("group '" + group + "'"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessOnService, testing::ValuesIn(kAccessCases),
                         [](const testing::TestParamInfo<AccessCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace pelvane::e2e
