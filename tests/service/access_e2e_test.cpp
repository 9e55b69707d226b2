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

// Starts the service on the module and waits for its socket; with $HOLD, starts a client that
// holds the module at that place until the command has run; then runs the command ("$@") outside
// the emulation (without umockdev's preload, so it finds no module of its own) and prints its exit
// status; stops the service and prints its log after a "service log:" line.
constexpr const char* kScript = R"(
"$SERVICE" --socket "$DIR/socket" $GROUP 2> "$DIR/log" & service=$!
tries=0
while [ ! -S "$DIR/socket" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
outside() { env -u LD_PRELOAD -u UMOCKDEV_DIR PELVANE_SOCKET="$DIR/socket" "$@"; }
holder=""
if [ -n "$HOLD" ]; then
    env -u LD_PRELOAD -u UMOCKDEV_DIR PELVANE_SOCKET="$DIR/socket" PELVANE_MODULE="$HOLD" \
        "$CLIENT" open sleep 20000 close > "$DIR/holder" &
    holder=$!
    tries=0
    while ! grep -qs "open true" "$DIR/holder" && [ $tries -lt 200 ]; do
        sleep 0.05; tries=$((tries + 1))
    done
fi
outside "$@"
echo "status: $?"
[ -z "$holder" ] || { kill $holder; wait $holder; } 2> /dev/null
kill $service; wait $service
echo "service log:"; cat "$DIR/log"
)";

struct ServiceRun {
    CommandResult run;
    std::vector<std::string> lines;  // the command's own lines, neither the module's nor the log's
    int status = -1;                 // the command's exit status
    std::vector<std::string> commandsAt;  // the place of each module that heard a command
    std::string log;                      // the service's
};

// `command` run outside the emulation on pelvaned (with `groupOption`) on two modules, while a
// client holds the module at `hold` (none when empty).
ServiceRun RunOnService(const std::vector<std::string>& command,
                        const std::string& groupOption = "", const std::string& hold = "",
                        const std::vector<std::string>& environment = {}) {
    char pattern[] = "/tmp/pelvane-access-e2e-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    // The command may run as another user: it must reach the socket.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
    std::vector<std::string> line{VIRTUAL_MODULE, "--modules=2", "--", "/bin/sh",
                                  "-c",           kScript,       "sh"};
    line.insert(line.end(), command.begin(), command.end());
    std::vector<std::string> settings{"SERVICE=" PELVANED, "CLIENT=" PELVANE_CLIENT,
                                      "DIR=" + directory, "GROUP=" + groupOption, "HOLD=" + hold};
    settings.insert(settings.end(), environment.begin(), environment.end());
    ServiceRun result;
    result.run = RunCommand(line, kRunLimit, settings);
    std::filesystem::remove_all(directory);

    const std::string& output = result.run.output;
    const std::size_t logAt = output.find("service log:");
    result.log = logAt == std::string::npos ? "" : output.substr(logAt);
    const std::regex status(R"(^status: (\d+)$)");
    const std::regex heard(R"(^virtual-module: commande \d+: .* -> sorties: .*\[(\d+-[\d.]+)\]$)");
    for (const std::string& each : LinesAfter(output.substr(0, logAt), "")) {
        std::smatch match;
        if (std::regex_search(each, match, status)) {
            result.status = std::stoi(match[1]);
        } else if (std::regex_search(each, match, heard)) {
            result.commandsAt.push_back(match[1]);
        } else if (each.rfind("virtual-module: ", 0) != 0) {
            result.lines.push_back(each);
        }
    }
    return result;
}

// Whether the tests can start commands as another user, and group 1 is "daemon" as on Debian.
bool CanActAsOthers(std::string& why) {
    if (geteuid() != 0) {
        why = "needs root to start a command as another user";
        return false;
    }
    const group* daemon = getgrgid(1);
    if (daemon == nullptr || std::string(daemon->gr_name) != "daemon") {
        why = "group 1 is not 'daemon' here";
        return false;
    }
    return true;
}

// The start of a command that runs as user nobody with setpriv's groups option `as`; empty, for
// root, when `as` is null.
std::vector<std::string> RunAs(const char* as) {
    if (as == nullptr) {
        return {};
    }
    return {"setpriv", "--reuid=65534", "--regid=65534", as};
}

struct AccessCase {
    const char* name;
    std::string groupOption;  // pelvaned's --group, or empty for its default
    const char* as;           // setpriv's groups option for user nobody; null for root
    std::string place;        // PELVANE_MODULE, or empty
    std::vector<std::string> client;
    std::vector<std::string> commandsAt;
    bool refused;
};

void PrintTo(const AccessCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr const char* kNoGroups = "--clear-groups";
// Group 1 is "daemon" on Debian; CanActAsOthers checks it.
constexpr const char* kInDaemon = "--groups=1";

const AccessCase kAccessCases[] = {
    {"RootOnTheSecondModule",
     "",
     nullptr,
     "1-2",
     {"open true", "send 5 true", "close"},
     {"1-2"},
     false},
    {"AnotherUserIsRefused", "", kNoGroups, "", {"open false", "send 5 false", "close"}, {}, true},
    {"AGroupMemberIsServed",
     "--group daemon",
     kInDaemon,
     "1-1",
     {"open true", "send 5 true", "close"},
     {"1-1"},
     false},
    {"AMemberOfAnotherGroupIsRefused",
     "--group daemon",
     kNoGroups,
     "",
     {"open false", "send 5 false", "close"},
     {},
     true},
    {"AMissingGroupAdmitsNobody",
     "--group pelvane-test-no-such-group",
     kInDaemon,
     "",
     {"open false", "send 5 false", "close"},
     {},
     true},
};

class AccessOnService : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessOnService, TheServiceAdmitsByTheSocketsCredentials) {
    const AccessCase& c = GetParam();
    std::string why;
    if (!CanActAsOthers(why)) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> command = RunAs(c.as);
    command.insert(command.end(), {"env", "PELVANE_MODULE=" + c.place, PELVANE_CLIENT, "open",
                                   "send", "5", "close"});
    const ServiceRun run = RunOnService(command, c.groupOption);
    ASSERT_FALSE(run.run.timedOut) << run.run.output;

    std::vector<std::string> client;
    const std::regex result(R"(^client: (.*) \(\d+ ms\)$)");
    for (const std::string& line : run.lines) {
        std::smatch match;
        if (std::regex_search(line, match, result)) {
            client.push_back(match[1]);
        }
    }
    EXPECT_EQ(client, c.client) << run.run.output;
    EXPECT_EQ(run.commandsAt, c.commandsAt) << run.run.output;

    const bool refused = run.log.find(" refused: ") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << run.log;
    if (refused) {
        // The reason the service gives names its group.
        const std::string group =
            c.groupOption.empty() ? std::string("pelvane") : c.groupOption.substr(8);
        EXPECT_NE(run.log.find("group '" + group + "'"), std::string::npos) << run.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessOnService, testing::ValuesIn(kAccessCases),
                         [](const testing::TestParamInfo<AccessCase>& param) {
                             return std::string(param.param.name);
                         });

struct PelvanectlCase {
    const char* name;
    const char* as;  // setpriv's groups option for user nobody; null for root
    const char* language;
    std::string hold;  // the place of a module another program holds, or empty
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> commandsAt;
    std::vector<std::string> lines;  // pelvanectl's, "status: N" left out; a program's pid as N
};

void PrintTo(const PelvanectlCase& c, std::ostream* out) {
    *out << c.name;
}

const PelvanectlCase kPelvanectlCases[] = {
    {"RefusedUserIsStatus2NamingTheGroup",
     kNoGroups,
     "C.UTF-8",
     "",
     {"set", "1"},
     2,
     {},
     {"pelvanectl: the module service refuses this user: it serves root, the members of group "
      "pelvane and the user at the machine's seat",
      "pelvanectl: to be served from anywhere, join group pelvane and log in again:",
      "  sudo usermod -a -G pelvane \"$USER\""}},
    {"RefusedInFrench",
     kNoGroups,
     "fr_FR.UTF-8",
     "",
     {"check"},
     2,
     {},
     {"pelvanectl: le service du module refuse cet utilisateur : il sert root, les membres du "
      "groupe pelvane et l'utilisateur assis à la machine",
      "pelvanectl: pour être servi de partout, rejoindre le groupe pelvane et se reconnecter :",
      "  sudo usermod -a -G pelvane \"$USER\""}},
    {"ListRefused", kNoGroups, "C.UTF-8", "", {"list"}, 2, {}, {}},
    {"ListNamesTheProgramsServed",
     nullptr,
     "C.UTF-8",
     "1-2",
     {"list"},
     0,
     {},
     {"1-1: free", "1-2: in use by pelvane-client (process N)"}},
    {"ListAtAPlace", nullptr, "C.UTF-8", "", {"--module", "1-1", "list"}, 0, {}, {"1-1: free"}},
    {"SetAtAPlaceWhileAnotherProgramHoldsIt",
     nullptr,
     "C.UTF-8",
     "1-2",
     {"--module", "1-2", "set", "1", "2"},
     0,
     {"1-2"},
     {}},
    {"CheckNothingAtThatPlace",
     nullptr,
     "C.UTF-8",
     "",
     {"--module", "1-3", "check"},
     1,
     {},
     {"pelvanectl: the module service serves no module at 1-3"}},
};

class PelvanectlOnService : public testing::TestWithParam<PelvanectlCase> {};

TEST_P(PelvanectlOnService, WhatTheServiceSaysIsWhatPelvanectlTells) {
    const PelvanectlCase& c = GetParam();
    std::string why;
    if (!CanActAsOthers(why)) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> command = RunAs(c.as);
    command.insert(command.end(), {"env", std::string("LANG=") + c.language,
                                   "LC_ALL=", "LANGUAGE=", "LOCPATH=" LOCALES, PELVANECTL});
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const ServiceRun run = RunOnService(command, "", c.hold);
    ASSERT_FALSE(run.run.timedOut) << run.run.output;
    EXPECT_EQ(run.status, c.status) << run.run.output;
    EXPECT_EQ(run.commandsAt, c.commandsAt) << run.run.output;
    if (c.lines.empty() && c.status != 0) {
        return;  // only the status matters here
    }
    std::vector<std::string> lines;
    const std::regex pid(R"(\(process \d+\))");
    for (const std::string& line : run.lines) {
        lines.push_back(std::regex_replace(line, pid, "(process N)"));
    }
    EXPECT_EQ(lines, c.lines) << run.run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, PelvanectlOnService, testing::ValuesIn(kPelvanectlCases),
                         [](const testing::TestParamInfo<PelvanectlCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace pelvane::e2e
