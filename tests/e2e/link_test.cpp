// DllPelvane through real libusb on the virtual module: a client run under virtual-module, its
// results and the commands the module received.
#include "run_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;

// Generous: the slowest run here waits for two read time-outs of 1000 ms each.
constexpr auto kRunLimit = 30s;

struct Session : ModuleSession {
    std::vector<std::string> commands;  // the eight bytes of each command the module received
};

// pelvane-client's results ("open true", "send 5 false", "close"), each step's time, the
// module's lines and the commands it received.
Session RunUnderModule(const std::vector<std::string>& moduleOptions,
                       const std::vector<std::string>& steps,
                       const std::vector<std::string>& environment = {}) {
    Session session{pelvane::e2e::RunUnderModule(VIRTUAL_MODULE, moduleOptions, PELVANE_CLIENT,
                                                 "client: ", steps, kRunLimit, environment),
                    {}};
    const std::regex received(R"(^commande \d+: ((?:[0-9A-F]{2} ){7}[0-9A-F]{2}) -> )");
    for (const std::string& line : session.moduleLines) {
        std::smatch match;
        if (std::regex_search(line, match, received)) {
            session.commands.push_back(match[1]);
        }
    }
    return session;
}

struct Case {
    const char* name;
    std::vector<std::string> moduleOptions;
    std::vector<std::string> steps;
    std::vector<std::string> client;
    std::vector<std::string> commands;
};

// Replies are the command's bytes 0 to 2, its number, the outputs' state, A5, 5A and the
// number's complement; the next command carries bytes 3 to 7 of the last reply read.
const Case kCases[] = {
    {"FirstFrameForMask5",
     {},
     {"open", "send", "5"},
     {"open true", "send 5 true"},
     {"55 AA AF 00 00 00 00 00"}},
    {"ReplyBytesCarriedIntoNextCommand",
     {},
     {"open", "send", "5", "send", "0", "send", "15"},
     {"open true", "send 5 true", "send 0 true", "send 15 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA FF 01 05 A5 5A FE", "55 AA 0F 02 00 A5 5A FD"}},
    // The short reply 01 05 A5 5A lands on bytes 0 to 3; the retry writes bytes 0 to 2 again.
    {"RetryAfterShortReply",
     {"--short-reply=1"},
     {"open", "send", "5", "send", "0"},
     {"open true", "send 5 true", "send 0 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 5A 00 00 00 00", "55 AA FF 02 05 A5 5A FD"}},
    {"RetryAfterWriteError",
     {"--write-error=1"},
     {"open", "send", "5", "send", "1"},
     {"open true", "send 5 true", "send 1 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00", "55 AA EF 02 05 A5 5A FD"}},
    {"BothAttemptsFailThenNextCommandWorks",
     {"--write-error=1,2"},
     {"open", "send", "5", "send", "5"},
     {"open true", "send 5 false", "send 5 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00"}},
    {"OtherDevicesBeforeTheModule",
     {"--others=2"},
     {"open", "send", "6"},
     {"open true", "send 6 true"},
     {"55 AA 9F 00 00 00 00 00"}},
    {"NoModule", {"--no-module"}, {"open", "send", "5"}, {"open false", "send 5 false"}, {}},
    {"OnlyOtherDevices", {"--no-module", "--others=3"}, {"open"}, {"open false"}, {}},
    {"SendBeforeOpenFailsWithoutReachingTheModule",
     {},
     {"send", "5", "open", "send", "5"},
     {"send 5 false", "open true", "send 5 true"},
     {"55 AA AF 00 00 00 00 00"}},
    {"CloseThenOpenAgain",
     {},
     {"open", "send", "1", "close", "send", "2", "open", "send", "4"},
     {"open true", "send 1 true", "close", "send 2 false", "open true", "send 4 true"},
     {"55 AA EF 00 00 00 00 00", "55 AA BF 01 01 A5 5A FE"}},
    {"SecondOpenWhileOpen",
     {},
     {"open", "open", "send", "8"},
     {"open true", "open true", "send 8 true"},
     {"55 AA 7F 00 00 00 00 00"}},
    // A stall fails the attempt; the endpoint's halt is cleared before the retry's write.
    {"StalledWriteThenTheRetryGoesThrough",
     {"--stall=1"},
     {"open", "send", "5"},
     {"open true", "send 5 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00"}},
    {"StalledCommandFailsAndTheNextGoesThrough",
     {"--stall=1,2"},
     {"open", "send", "5", "send", "6"},
     {"open true", "send 5 false", "send 6 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00", "55 AA 9F 00 00 00 00 00"}},
    {"StalledReadThenTheRetryGoesThrough",
     {"--stall=r1"},
     {"open", "send", "5", "send", "0"},
     {"open true", "send 5 true", "send 0 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00", "55 AA FF 02 05 A5 5A FD"}},
    {"KernelDriverBound",
     {"--kernel-driver"},
     {"open", "send", "5", "close", "open", "send", "0"},
     {"open true", "send 5 true", "close", "open true", "send 0 true"},
     {"55 AA AF 00 00 00 00 00", "55 AA FF 01 05 A5 5A FE"}},
    {"ReplyJustWithinTheTimeOut",
     {"--reply-delay=700"},
     {"open", "send", "5"},
     {"open true", "send 5 true"},
     {"55 AA AF 00 00 00 00 00"}},
    {"ReplyJustAfterTheTimeOut",
     {"--reply-delay=1300"},
     {"open", "send", "5"},
     {"open true", "send 5 false"},
     {"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00"}},
    // The read under way fails as not connected, and the retry's write fails at once.
    {"UnplugDuringARead",
     {"--no-reply", "--unplug-at=300"},
     {"open", "send", "5", "send", "1", "open"},
     {"open true", "send 5 false", "send 1 false", "open false"},
     {"55 AA AF 00 00 00 00 00"}},
    {"UnplugDuringARun",
     {"--unplug-after=1"},
     {"open", "send", "1", "send", "2", "send", "3", "open"},
     {"open true", "send 1 true", "send 2 false", "send 3 false", "open false"},
     {"55 AA EF 00 00 00 00 00"}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class LinkOnVirtualModule : public testing::TestWithParam<Case> {};

TEST_P(LinkOnVirtualModule, ClientResultsAndCommandsReceived) {
    const Case& c = GetParam();
    const Session session = RunUnderModule(c.moduleOptions, c.steps);
    ASSERT_FALSE(session.run.timedOut) << session.run.output;
    EXPECT_EQ(session.run.status, 0) << session.run.output;
    EXPECT_EQ(session.client, c.client) << session.run.output;
    EXPECT_EQ(session.commands, c.commands) << session.run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkOnVirtualModule, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LinkOnVirtualModule, OutputsFollowTheMask) {
    const Session session = RunUnderModule({}, {"open", "send", "5", "send", "10"});
    ASSERT_EQ(session.client,
              (std::vector<std::string>{"open true", "send 5 true", "send 10 true"}))
        << session.run.output;
    std::vector<std::string> states;
    const std::regex outputs(R"(sorties: (1=\w+ 2=\w+ 3=\w+ 4=\w+))");
    for (const std::string& line : session.moduleLines) {
        std::smatch match;
        if (std::regex_search(line, match, outputs)) {
            states.push_back(match[1]);
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"1=on 2=off 3=on 4=off", "1=off 2=on 3=off 4=on"}));
}

TEST(LinkOnVirtualModule, NoReplyFailsAfterTwoReadTimeOuts) {
    const Session session = RunUnderModule({"--no-reply"}, {"open", "send", "5", "send", "0"});
    ASSERT_FALSE(session.run.timedOut) << session.run.output;
    ASSERT_EQ(session.client,
              (std::vector<std::string>{"open true", "send 5 false", "send 0 false"}))
        << session.run.output;
    // The retry sends the same command again; nothing was read into the buffer.
    EXPECT_EQ(session.commands,
              (std::vector<std::string>{"55 AA AF 00 00 00 00 00", "55 AA AF 00 00 00 00 00",
                                        "55 AA FF 00 00 00 00 00", "55 AA FF 00 00 00 00 00"}));
    // Each send waits out two reads of 1000 ms; the bound above is only against a hang.
    for (std::size_t step : {1u, 2u}) {
        EXPECT_GE(session.milliseconds[step], 2000) << session.client[step];
        EXPECT_LT(session.milliseconds[step], 10000) << session.client[step];
    }
}

// Without the unplug, the send would wait out two reads of 1000 ms; the module leaves 300 ms
// after the command. The bound only tells the unplug from the time-outs.
TEST(LinkOnVirtualModule, UnplugEndsTheSendPromptly) {
    const Session session =
        RunUnderModule({"--no-reply", "--unplug-at=300"}, {"open", "send", "5"});
    ASSERT_EQ(session.client, (std::vector<std::string>{"open true", "send 5 false"}))
        << session.run.output;
    EXPECT_LT(session.milliseconds[1], 900) << session.run.output;
}

TEST(LinkOnVirtualModule, UnpluggedModuleIsNotFoundAgainAfterClose) {
    const Session session = RunUnderModule(
        {"--unplug-after=2"},
        {"open", "send", "1", "send", "2", "send", "3", "close", "open", "send", "4"});
    ASSERT_FALSE(session.run.timedOut) << session.run.output;
    EXPECT_EQ(session.run.status, 0) << session.run.output;
    EXPECT_EQ(session.client,
              (std::vector<std::string>{"open true", "send 1 true", "send 2 true", "send 3 false",
                                        "close", "open false", "send 4 false"}))
        << session.run.output;
}

// Where there is no USB at all (as on a build machine), the library finds nothing.
TEST(LinkWithoutVirtualModule, NoUsbMeansNoModule) {
    if (access("/dev/bus/usb", F_OK) == 0) {
        GTEST_SKIP() << "this machine has USB devices";
    }
    const CommandResult run = RunCommand({PELVANE_CLIENT, "open", "send", "5"}, kRunLimit);
    EXPECT_EQ(LinesAfter(run.output, "client: ").size(), 2u) << run.output;
    EXPECT_NE(run.output.find("client: open false"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("client: send 5 false"), std::string::npos) << run.output;
}

class FreshTemporaryDirectory : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelvane-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    bool Empty() const { return std::filesystem::is_empty(directory_); }
    std::string Variable() const { return "TMPDIR=" + directory_.string(); }

    std::filesystem::path directory_;
};

TEST_F(FreshTemporaryDirectory, VirtualModulePassesOnTheExitStatusAndCleansUp) {
    const CommandResult run =
        RunCommand({VIRTUAL_MODULE, "--", "/bin/sh", "-c", "exit 3"}, kRunLimit, {Variable()});
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_TRUE(Empty()) << "the emulation left files behind in " << directory_;
}

TEST_F(FreshTemporaryDirectory, SessionWithUnplugLeavesNothingBehind) {
    const Session session = RunUnderModule({"--unplug-after=1", "--others=1"},
                                           {"open", "send", "1", "send", "2"}, {Variable()});
    EXPECT_EQ(session.run.status, 0) << session.run.output;
    EXPECT_TRUE(Empty()) << "the emulation left files behind in " << directory_;
}

TEST(VirtualModule, RefusesBadOptions) {
    for (const char* option : {"--short-reply=0", "--write-error=x", "--unplug-after=", "--what",
                               "--stall=r", "--stall=w1", "--unplug-at=-1", "--reply-delay="}) {
        const CommandResult run =
            RunCommand({VIRTUAL_MODULE, option, "--", "/bin/true"}, kRunLimit);
        EXPECT_EQ(run.status, 125) << option << ": " << run.output;
    }
    const CommandResult missing = RunCommand({VIRTUAL_MODULE, "--", "/nonexistent"}, kRunLimit);
    EXPECT_EQ(missing.status, 127) << missing.output;
}

// The emulation on its own, through libusb without the library: a fault seen here is the
// virtual module's, not the library's.
TEST(VirtualModule, AnswersARawLibusbClient) {
    const CommandResult run =
        RunCommand({VIRTUAL_MODULE, "--others=1", "--", RAW_EXCHANGE, "5", "0"}, kRunLimit);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(LinesAfter(run.output, "raw-exchange: "),
              (std::vector<std::string>{"reply 55 AA AF 01 05 A5 5A FE",
                                        "reply 55 AA FF 02 00 A5 5A FD"}))
        << run.output;
}

}  // namespace
}  // namespace pelvane::e2e
