// pelvane-mqtt on a real broker (Debian's mosquitto, started by each test) and the virtual
// module: discovery, commands and confirmed states, bad and retained commands, a module that
// does not answer, leaves and comes back, or is missing, the broker killed and restarted, the
// bridge killed or stopped, Home Assistant coming online, a password, TLS.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fstream>
#include <sstream>

#include "mqtt_harness.h"

namespace pelvane::mqtt::test {
namespace {

// The frames of the four outputs' states: byte 2 holds a clear bit 4 + k for output k + 1 on.
std::string Frame(int mask) {
    char text[16];
    // Only the header and the output byte are built, eight characters that fit the buffer with
    // room to spare. For mask 0x5 the shift gives 0x50 and the clear bits leave 0xAF, so the text
    // is "55 AA AF". Callers therefore cut a real frame with substr(0, 8) before comparing.
    std::snprintf(text, sizeof text, "55 AA %02X", 0xFF & ~(mask << 4));
    return text;
}

// A file that cannot be opened gives an empty string rather than an error, which BridgePid turns
// into -1. Reading through the stream buffer also suits /proc files, whose reported size is zero.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The bridge under the virtual module, with a config file of its own.
class Bridge {
public:
    // The command line is the virtual module, its own options, then "--" and the bridge with its
    // config. The module options must stay before "--", since what follows it is the program to
    // run under the module.
    Bridge(const std::string& config, const std::vector<std::string>& moduleOptions = {}) {
        const std::string file = dir_.Write("mqtt.conf", config);
        std::vector<std::string> command{VIRTUAL_MODULE};
        command.insert(command.end(), moduleOptions.begin(), moduleOptions.end());
        command.insert(command.end(), {"--", PELVANE_MQTT, "--config", file});
        process = std::make_unique<Child>(command);
    }
    // The bridge's own process id (the virtual module's child), or -1.
    pid_t BridgePid() {
        // The kernel lists the children of a thread here as process ids separated by spaces. The
        // path names the main thread of the virtual module, so its child is found without any help
        // from either program.
        const std::string children = ReadFile("/proc/" + std::to_string(process->pid()) + "/task/" +
                                              std::to_string(process->pid()) + "/children");
        // std::stoi stops at the first space, so "1234 " gives 1234 and only the first child
        // counts.
        return children.empty() ? -1 : std::stoi(children);
    }
    // `line` is an index into the output lines, such as WaitForLine returns, not a number of
    // frames.
    std::vector<std::string> FramesSince(std::size_t line = 0) {
        return Frames(process->Lines(), line);
    }
    std::string Dir() const { return dir_.path(); }

    // Declared before `process` so that it is destroyed after it: the directory holding the config
    // outlives the child that was given its path.
    TempDir dir_;
    std::unique_ptr<Child> process;
};

class BridgeTest : public ::testing::Test {
protected:
    // The broker has to exist first, because the client needs its port. Each test gets a new pair,
    // so no retained message passes from one test to the next.
    void SetUp() override {
        broker_ = std::make_unique<Broker>();
        client_ = std::make_unique<Client>(broker_->port());
    }
    // A config for this test's broker; `more` adds lines.
    std::string Config(const std::string& more = "", int reopenInterval = 60) const {
        return "# written by the test\nbroker = " + broker_->Url() + "\nid = " + kId +
               "\nreopen_interval = " + std::to_string(reopenInterval) + "\n" + more;
    }
    std::string Topic(const std::string& rest) const { return "pelvane/" + kId + "/" + rest; }
    // Starts the bridge and waits until it is online.
    std::unique_ptr<Bridge> StartOnline(const std::string& config,
                                        const std::vector<std::string>& moduleOptions = {}) {
        auto bridge = std::make_unique<Bridge>(config, moduleOptions);
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. A bridge
        // that never came online is still returned, with the failure and its output recorded.
        EXPECT_GE(client_->WaitFor(Topic("availability"), "online", 10s), 0)
            << bridge->process->Output();
        return bridge;
    }

    // Several tests spell "desk" out in topics, JSON fields and log lines, so a change here has to
    // be made there too.
    const std::string kId = "desk";
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Client> client_;
};

TEST_F(BridgeTest, AnnouncesEachOutputToHomeAssistantWithEveryField) {
    // The quotes in the name must come back escaped in the JSON, which the device field below
    // checks.
    auto bridge = StartOnline(Config("name = Bureau \"nord\"\n"));
    for (int n = 1; n <= 4; ++n) {
        const std::string output = std::to_string(n);
        const std::string topic = "homeassistant/switch/pelvane_desk_output_" + output + "/config";
        ASSERT_GE(client_->WaitFor(topic, "", 5s), 0) << topic;
        const Message config = client_->On(topic).front();
        // Each field is searched for as text, so the order of the keys is free but a space after a
        // colon would fail. The plain literals are wrapped in std::string because the braced list
        // of a range-for must have a single element type.
        for (const std::string& field :
             {"\"unique_id\":\"pelvane_desk_output_" + output + "\"",
              "\"object_id\":\"pelvane_desk_output_" + output + "\"",
              "\"name\":\"Output " + output + "\"",
              "\"command_topic\":\"pelvane/desk/output/" + output + "/set\"",
              "\"state_topic\":\"pelvane/desk/output/" + output + "/state\"",
              std::string("\"availability_topic\":\"pelvane/desk/availability\""),
              std::string("\"payload_on\":\"ON\""), std::string("\"payload_off\":\"OFF\""),
              std::string("\"retain\":false"), std::string("\"optimistic\":false"),
              std::string("\"device\":{\"identifiers\":[\"pelvane_desk\"],"
                          "\"name\":\"Bureau \\\"nord\\\"\",\"model\":"),
              std::string("\"sw_version\":\"" PELVANE_VERSION "\"")}) {
            EXPECT_NE(config.payload.find(field), std::string::npos)
                << field << " missing in " << config.payload;
        }
    }
    // Retained: a client that comes later gets them, and availability, from the broker.
    Client later(broker_->port());
    ASSERT_GE(later.WaitFor("homeassistant/switch/pelvane_desk_output_4/config", "", 5s), 0);
    // A broker sets the retained flag when it serves a stored message to a new subscription. That
    // is why a second client is needed: `client_` was there before the bridge and got these
    // messages live.
    EXPECT_TRUE(later.On("homeassistant/switch/pelvane_desk_output_4/config").front().retained);
    ASSERT_GE(later.WaitFor(Topic("availability"), "online", 5s), 0);
    EXPECT_TRUE(later.On(Topic("availability")).front().retained);
}

// Each command: the frame the module receives, then the retained states of the four outputs
// and of the mask.
struct CommandCase {
    const char* topic;
    const char* payload;
    // The mask expected once this step is done, counting what the earlier steps left on.
    int mask;
};

TEST_F(BridgeTest, CommandsReachTheModuleThenTheirStatesAreRetained) {
    auto bridge = StartOnline(Config());
    // The rows build on each other, so their order matters: output 1 gives 0x1, output 3 adds 0x4
    // for 0x5, output 1 off leaves 0x4. A mask command replaces all four outputs at once and is
    // written in decimal, so "10" is 0xA whatever came before.
    const CommandCase cases[] = {
        {"output/1/set", "ON", 0x1}, {"output/3/set", "ON", 0x5}, {"output/1/set", "OFF", 0x4},
        {"mask/set", "10", 0xA},     {"mask/set", "0", 0x0},      {"output/4/set", "ON", 0x8},
        {"mask/set", "15", 0xF},
    };
    for (const CommandCase& step : cases) {
        SCOPED_TRACE(std::string(step.topic) + " " + step.payload);
        // Counted before publishing: a state from an earlier step cannot satisfy the wait, and a
        // quick answer to this one cannot be missed.
        const std::size_t from = client_->Count();
        client_->Publish(Topic(step.topic), step.payload);
        ASSERT_GE(client_->WaitFor(Topic("mask/state"), std::to_string(step.mask), 5s, from), 0)
            << bridge->process->Output();
        EXPECT_EQ(bridge->FramesSince().back().substr(0, 8), Frame(step.mask));
    }
    // The very first frame can be compared whole, because no reply has yet come in to change bytes
    // 3 to 7. 0xEF has only bit 4 clear, which is output 1 on.
    EXPECT_EQ(bridge->FramesSince().front(), "55 AA EF 00 00 00 00 00");
    // Back to back: however they are grouped into frames, each output ends as its last word.
    const std::size_t from = client_->Count();
    // Starting from 0xF, the mask goes 0xE, 0x5, 0x5, 0x1, 0x3, 0x1, 0x9, 0x8 and ends at 0x9. The
    // mask command in second place settles outputs 2 and 4 as well, so it has to keep its place
    // among the single ones.
    for (const auto& [topic, payload] :
         std::vector<std::pair<std::string, std::string>>{{"output/1/set", "OFF"},
                                                          {"mask/set", "5"},
                                                          {"output/1/set", "ON"},
                                                          {"output/3/set", "OFF"},
                                                          {"output/2/set", "ON"},
                                                          {"output/2/set", "OFF"},
                                                          {"output/4/set", "ON"},
                                                          {"output/1/set", "OFF"},
                                                          {"output/1/set", "ON"}}) {
        client_->Publish(Topic(topic), payload);
    }
    ASSERT_GE(client_->WaitFor(Topic("mask/state"), "9", 5s, from), 0) << bridge->process->Output();
    EXPECT_EQ(bridge->FramesSince().back().substr(0, 8), Frame(0x9));
    Client later(broker_->port());
    for (int n = 1; n <= 4; ++n) {
        const std::string topic = Topic("output/" + std::to_string(n) + "/state");
        ASSERT_GE(later.WaitFor(topic, "", 5s), 0) << topic;
        // For 0x9 the shift gives 1, 0, 0, 1 as n goes from 1 to 4. The broker stores one retained
        // message per topic, so the first one a new client gets is the final state.
        EXPECT_EQ(later.On(topic).front().payload, (0x9 >> (n - 1)) & 1 ? "ON" : "OFF") << topic;
        EXPECT_TRUE(later.On(topic).front().retained);
    }
}

// Ignored payloads send nothing and publish nothing: the next good command is the first frame,
// and the only state published.
TEST_F(BridgeTest, BadPayloadsAndRetainedCommandsAreIgnored) {
    client_->Publish(Topic("output/2/set"), "ON", true);  // stale, before the bridge starts
    auto bridge = StartOnline(Config());
    const std::size_t from = client_->Count();
    // Payloads are matched exactly: case, surrounding spaces, leading zeros, a sign and a
    // hexadecimal prefix all make them bad. The numbers sit just outside the ranges, outputs 0 and
    // 5 around 1 to 4 and mask 16 above 15. The long payload and the escape sequence are there for
    // the log checks at the end.
    const std::pair<const char*, std::string> ignored[] = {
        {"output/1/set", "on"}, {"output/1/set", "ON "},  {"output/1/set", "1"},
        {"output/1/set", ""},   {"output/1/set", "OFFF"}, {"output/1/set", std::string(300, 'O')},
        {"output/5/set", "ON"}, {"output/0/set", "ON"},   {"mask/set", "16"},
        {"mask/set", "-1"},     {"mask/set", "0x3"},      {"mask/set", " 3"},
        {"mask/set", "003"},    {"mask/set", "3\n"},      {"mask/set", "\x1b[2J"},
    };
    for (const auto& [topic, payload] : ignored) {
        client_->Publish(Topic(topic), payload);
    }
    // By the MQTT standard, a message sent to an existing subscription keeps its retain flag only
    // if the subscription asked for that (Retain As Published). The log line expected for output 3
    // depends on the flag getting through, unlike the one for output 2, which was stored before
    // the bridge subscribed.
    client_->Publish(Topic("output/3/set"), "ON", true);  // retained while it runs
    client_->Publish(Topic("output/4/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("mask/state"), "", 5s, from), 0);
    // 0x7F has only bit 7 clear, so output 4 alone is on. Had the stored command for output 2 been
    // obeyed, a frame with 0xDF would stand first and bit 5 would be clear here too.
    EXPECT_EQ(bridge->FramesSince(), std::vector<std::string>{"55 AA 7F 00 00 00 00 00"});
    // Goes through everything received since the test began, so a state published during startup
    // would be caught as well.
    for (const Message& message : client_->Messages()) {
        if (message.topic == Topic("mask/state")) {
            EXPECT_EQ(message.payload, "8");
        }
    }
    const std::string output = bridge->process->Output();
    EXPECT_NE(output.find("ignored a retained message on pelvane/desk/output/2/set"),
              std::string::npos);
    EXPECT_NE(output.find("ignored a retained message on pelvane/desk/output/3/set"),
              std::string::npos);
    // The doubled backslash makes the expected text the four visible characters \x1B, while the
    // next check looks for the real escape byte and must not find it.
    EXPECT_NE(output.find("ignored \"\\x1B[2J\" on pelvane/desk/mask/set"), std::string::npos)
        << "control characters reach the log as they are:\n"
        << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_NE(output.find("ignored a command on pelvane/desk/output/5/set"), std::string::npos);
    // Together with the next check this shows the long payload is logged in part: its beginning is
    // there, the 300 characters in a row are not.
    EXPECT_NE(output.find("ignored \"OOOOOOOO"), std::string::npos);
    EXPECT_EQ(output.find(std::string(300, 'O')), std::string::npos) << "not cut";
}

TEST_F(BridgeTest, AModuleThatNeverRepliesChangesNoState) {
    auto bridge = StartOnline(Config(), {"--no-reply"});
    const std::size_t from = client_->Count();
    client_->Publish(Topic("output/1/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("availability"), "offline", 15s, from), 0)
        << bridge->process->Output();
    EXPECT_GE(bridge->process->WaitForLine("did not take the command", 1s), 0);
    // Only topics are searched, since the discovery payloads do contain "/state". The pattern
    // covers both the output states and the mask state.
    for (const Message& message : client_->Messages()) {
        EXPECT_EQ(message.topic.find("/state"), std::string::npos) << message.topic;
    }
    EXPECT_FALSE(bridge->FramesSince().empty()) << "the command was not sent";
}

TEST_F(BridgeTest, NoModuleAtStartIsOfflineAndDropsCommands) {
    // StartOnline would wait for "online", which cannot come without a module, so the bridge is
    // built directly.
    auto bridge = std::make_unique<Bridge>(Config(), std::vector<std::string>{"--no-module"});
    ASSERT_GE(client_->WaitFor(Topic("availability"), "offline", 10s), 0)
        << bridge->process->Output();
    ASSERT_GE(client_->WaitFor("homeassistant/switch/pelvane_desk_output_1/config", "", 5s), 0);
    client_->Publish(Topic("output/1/set"), "ON");
    // Waiting for the log line first proves the command was handled, so the empty state topic that
    // follows means it was dropped and not merely still on its way.
    EXPECT_GE(bridge->process->WaitForLine("dropped \"ON\" on pelvane/desk/output/1/set", 5s), 0)
        << bridge->process->Output();
    EXPECT_TRUE(client_->On(Topic("output/1/state")).empty());
}

TEST_F(BridgeTest, HomeAssistantComingOnlineGetsTheDiscoveryAgain) {
    auto bridge = StartOnline(Config());
    // The first announcement has to be over before counting, or its messages would satisfy the
    // waits that are meant for the second one.
    ASSERT_GE(client_->WaitFor("homeassistant/switch/pelvane_desk_output_4/config", "", 5s), 0);
    std::size_t from = client_->Count();
    client_->Publish("homeassistant/status", "offline");
    client_->Publish("homeassistant/status", "online");
    for (int n = 1; n <= 4; ++n) {
        EXPECT_GE(client_->WaitFor(
                      "homeassistant/switch/pelvane_desk_output_" + std::to_string(n) + "/config",
                      "", 5s, from),
                  0);
    }
    EXPECT_GE(client_->WaitFor(Topic("availability"), "online", 5s, from), 0);
    from = client_->Count();
    // Not on "offline": the next command's state is the first thing published after it.
    client_->Publish("homeassistant/status", "offline");
    client_->Publish(Topic("output/1/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("output/1/state"), "ON", 5s, from), 0);
    // The messages carry no index of their own, so their time is compared with that of the first
    // message after `from`. That element exists because the wait just above found one at or after
    // it.
    for (const Message& message : client_->Messages()) {
        if (message.when >= client_->Messages()[from].when) {
            EXPECT_EQ(message.topic.find("/config"), std::string::npos) << message.topic;
        }
    }
}

TEST_F(BridgeTest, BrokerKilledAndRestartedIsReconnectedAndAnnouncedAgain) {
    auto bridge = StartOnline(Config());
    // Passed to WaitForLine as the place to start, so only output written after the broker was
    // killed can match.
    const std::size_t lines = bridge->process->Lines().size();
    // This client is tied to the broker about to be killed; a new one is made once the broker is
    // back. The bridge still holds the URL from its config, so it can only reconnect if the broker
    // returns at the same address.
    client_.reset();
    broker_->Kill();
    ASSERT_GE(bridge->process->WaitForLine("trying again in 1 s", 10s, static_cast<int>(lines)), 0)
        << bridge->process->Output();
    broker_->Start();
    client_ = std::make_unique<Client>(broker_->port());
    // The restarted broker kept nothing: what it has now, the bridge published again.
    ASSERT_GE(client_->WaitFor(Topic("availability"), "online", 10s), 0)
        << bridge->process->Output();
    EXPECT_GE(client_->WaitFor("homeassistant/switch/pelvane_desk_output_2/config", "", 5s), 0);
    client_->Publish(Topic("output/2/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("output/2/state"), "ON", 5s), 0);
    EXPECT_EQ(bridge->FramesSince().back().substr(0, 8), Frame(0x2));
}

TEST_F(BridgeTest, KilledBridgeIsOfflineThroughItsLastWill) {
    auto bridge = StartOnline(Config());
    const std::size_t from = client_->Count();
    const pid_t pid = bridge->BridgePid();
    // This must stop the test when no child was found: kill with a process id of -1 signals every
    // process the user is allowed to signal.
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be handled, so the bridge has no chance to publish anything itself. The
    // broker sends the will when the connection drops without a disconnect.
    kill(pid, SIGKILL);
    EXPECT_GE(client_->WaitFor(Topic("availability"), "offline", 10s, from), 0);
}

TEST_F(BridgeTest, SigtermPublishesOfflineAndExitsZeroWhileSighupIsNoReload) {
    auto bridge = StartOnline(Config());
    const pid_t pid = bridge->BridgePid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGHUP);
    // The default action of SIGHUP ends a process, so the log line alone is not enough: the
    // command that follows shows the bridge still serves.
    ASSERT_GE(bridge->process->WaitForLine("SIGHUP ignored", 5s), 0);
    std::size_t from = client_->Count();
    client_->Publish(Topic("output/1/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("output/1/state"), "ON", 5s, from), 0) << "not serving";
    from = client_->Count();
    kill(pid, SIGTERM);
    // The process waited for is the virtual module that runs the bridge, so this is the status it
    // ends with.
    EXPECT_EQ(bridge->process->Wait(10s), 0) << bridge->process->Output();
    EXPECT_GE(client_->WaitFor(Topic("availability"), "offline", 5s, from), 0);
    // A clean disconnect: the broker sends no will on top of it.
    std::this_thread::sleep_for(200ms);
    // One "online" from the start and one "offline" from the stop; a will would make a third, and
    // the pause gives it time to arrive.
    EXPECT_EQ(client_->On(Topic("availability")).size(), 2u);
}

// Exit status 78 before connecting, with the file, the line and the key.
TEST_F(BridgeTest, ConfigErrorsStopBeforeConnecting) {
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {Config("colour = blue\n"), "mqtt.conf:5: colour: unknown key"},
        {Config("restore = maybe\n"), "mqtt.conf:5: restore: not none, off or last"},
        {Config("username = u\npassword_file = " + dir.path() + "/missing\n"),
         "/missing: cannot read the password file"},
        {"broker = mqtts://127.0.0.1:1\nca_file = " + dir.path() + "/none.pem\n",
         "none.pem: cannot read ca_file"},
        {"id = x\n", "mqtt.conf: broker: missing"},
    };
    for (const auto& [config, error] : cases) {
        SCOPED_TRACE(config);
        const std::string file = dir.Write("mqtt.conf", config);
        // Run without the virtual module: the bridge has to give up on its config before it needs
        // one.
        const Finished run = RunToEnd({PELVANE_MQTT, "--config", file}, 10s);
        EXPECT_EQ(run.status, 78) << run.output;
        EXPECT_NE(run.output.find(error), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("connected"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(client_->On(Topic("availability")).empty());
    const Finished usage = RunToEnd({PELVANE_MQTT, "--password", "x"}, 10s);
    // 64 and 78 are EX_USAGE and EX_CONFIG from sysexits.h: the first for a bad command line, the
    // second for a config that cannot be used, including one that cannot be read as below.
    EXPECT_EQ(usage.status, 64) << usage.output;
    const Finished missing =
        RunToEnd({PELVANE_MQTT, "--config", dir.path() + "/no\x1b[31mthing"}, 10s);
    EXPECT_EQ(missing.status, 78) << missing.output;
    EXPECT_NE(missing.output.find("/no\\x1B[31mthing: cannot read"), std::string::npos)
        << missing.output;
}

// Runs a tool to its end and expects it to succeed.
void Tool(const std::vector<std::string>& command) {
    const Finished run = RunToEnd(command, 30s);
    // A failed ASSERT leaves only this function. The test that called it is marked as failed but
    // goes on with its next step.
    ASSERT_EQ(run.status, 0) << command[0] << ": " << run.output;
}

TEST(BridgeLoginTest, AWrongPasswordIsRefusedByNameRetriedWithBackoffAndNeverShown) {
    TempDir dir;
    const std::string users = dir.path() + "/users";
    const std::string secret = "kumquat-7791";
    Tool({"/usr/bin/mosquitto_passwd", "-b", "-c", users, "bridge", secret});
    Broker broker(BrokerOptions{users, "", ""});
    Client client(broker.port(), {"bridge", secret, ""});
    // The wrong password contains the right one, so a single search for `secret` further down
    // would find either of them.
    const std::string wrong = dir.Write("wrong", "not-" + secret + "\n");
    const std::string right = dir.Write("right", secret + "\n");
    const std::string config = "broker = " + broker.Url() + "\nid = desk\nusername = bridge\n";

    Bridge refused(config + "password_file = " + wrong + "\n");
    // The 2 s delay follows a second refusal, so waiting for it first proves the delay grows. The
    // line of the first refusal, with its 1 s, is then already in the output and can be looked up
    // without waiting.
    ASSERT_GE(refused.process->WaitForLine("trying again in 2 s", 10s), 0)
        << refused.process->Output();
    const int first = refused.process->WaitForLine("refused the connection", 0ms);
    ASSERT_GE(first, 0);
    const std::string line = refused.process->Lines()[static_cast<std::size_t>(first)];
    EXPECT_NE(line.find(broker.Url()), std::string::npos) << line;
    EXPECT_NE(line.find("check username and password_file"), std::string::npos) << line;
    EXPECT_NE(line.find("trying again in 1 s"), std::string::npos) << line;
    const pid_t pid = refused.BridgePid();
    ASSERT_GT(pid, 0);
    // The arguments in cmdline and the variables in environ are separated by null bytes; a
    // std::string holds these, so the search covers the whole text.
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(secret),
              std::string::npos);
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/environ").find(secret),
              std::string::npos);
    EXPECT_EQ(refused.process->Output().find(secret), std::string::npos);
    EXPECT_TRUE(client.On("pelvane/desk/availability").empty());
    // Both bridges have the id desk and share its topics, so the refused one is dropped before the
    // next starts.
    refused.process.reset();

    Bridge accepted(config + "password_file = " + right + "\n");
    ASSERT_GE(client.WaitFor("pelvane/desk/availability", "online", 10s), 0)
        << accepted.process->Output();
    EXPECT_EQ(accepted.process->Output().find(secret), std::string::npos);
}

TEST(BridgeTlsTest, MqttsWithTheBrokersCaWorksAndAnotherCaOrHostIsRefused) {
    TempDir dir;
    const std::string d = dir.path() + "/";
    // Shared by every key made here. -nodes leaves the private key unencrypted, so no passphrase
    // is asked for.
    const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
    auto request = [&](std::vector<std::string> words) {
        // With -x509 among the words the result is a self-signed certificate, used for the two
        // CAs; without it, a signing request for the CA to sign.
        std::vector<std::string> command{"/usr/bin/openssl", "req"};
        command.insert(command.end(), key.begin(), key.end());
        command.insert(command.end(), words.begin(), words.end());
        Tool(command);
    };
    request({"-x509", "-days", "1", "-subj", "/CN=Pelvane test CA", "-keyout", d + "ca.key", "-out",
             d + "ca.pem"});
    request({"-x509", "-days", "1", "-subj", "/CN=Other CA", "-keyout", d + "other.key", "-out",
             d + "other.pem"});
    // The broker's certificate, signed by the CA, and one that names another host.
    for (const std::string name : {"server", "misnamed"}) {
        request({"-subj", "/CN=" + name, "-keyout", d + name + ".key", "-out", d + name + ".csr"});
        // The two certificates come from the same CA and differ in the address they name, so a
        // refusal of the second comes down to the host and not the issuer.
        dir.Write(name + ".san", name == "server" ? "subjectAltName=IP:127.0.0.1\n"
                                                  : "subjectAltName=IP:127.0.0.2\n");
        // The subject alternative name is given at signing, through -extfile, because the request
        // does not contain it.
        Tool({"/usr/bin/openssl", "x509", "-req", "-days", "1", "-in", d + name + ".csr", "-CA",
              d + "ca.pem", "-CAkey", d + "ca.key", "-CAcreateserial", "-extfile",
              d + name + ".san", "-out", d + name + ".pem"});
    }
    {
        Broker misnamed(BrokerOptions{"", d + "misnamed.pem", d + "misnamed.key"});
        Bridge bridge("broker = " + misnamed.Url() + "\nid = desk\nca_file = " + d + "ca.pem\n");
        // The retry line shows that an attempt was made and failed. Without waiting for it, the
        // missing "connected to" could just mean that the bridge had not tried yet.
        EXPECT_GE(bridge.process->WaitForLine("trying again in 1 s", 10s), 0)
            << bridge.process->Output();
        EXPECT_EQ(bridge.process->WaitForLine("connected to", 0ms), -1)
            << "a certificate for another host was taken: " << bridge.process->Output();
    }
    Broker broker(BrokerOptions{"", d + "server.pem", d + "server.key"});
    Client client(broker.port(), {"", "", d + "ca.pem"});
    const std::string config = "broker = " + broker.Url() + "\nid = desk\nreopen_interval = 60\n";

    // The reverse of the case above: the certificate names the right host, but the bridge is given
    // a CA that did not sign it.
    Bridge other(config + "ca_file = " + d + "other.pem\n");
    EXPECT_GE(other.process->WaitForLine("trying again in 1 s", 10s), 0) << other.process->Output();
    EXPECT_EQ(other.process->WaitForLine("connected to", 0ms), -1) << other.process->Output();
    other.process.reset();

    Bridge bridge(config + "ca_file = " + d + "ca.pem\n");
    ASSERT_GE(client.WaitFor("pelvane/desk/availability", "online", 10s), 0)
        << bridge.process->Output();
    ASSERT_GE(client.WaitFor("homeassistant/switch/pelvane_desk_output_3/config", "", 5s), 0);
    client.Publish("pelvane/desk/output/3/set", "ON");
    ASSERT_GE(client.WaitFor("pelvane/desk/output/3/state", "ON", 5s), 0);
    EXPECT_EQ(bridge.FramesSince().back().substr(0, 8), Frame(0x4));
}

// The module leaves after its first reply and a fresh one (outputs off) is plugged in 300 ms
// later; the bridge notices at its next check, goes offline, finds the new one and goes
// online, then restores as configured. A later command shows what the module holds.
struct RestoreCase {
    const char* mode;
    // Empty means no frame at all may come between the replug and the next command.
    std::vector<std::string> framesAfterReplug;  // before the command that follows
    const char* output2StateAfter;               // as the state topics show it after restore
    int maskOfNextCommand;                       // output 3 switched on over what was restored
    const char* unplugAfter;                     // replies: restore = off makes one at start
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of RestoreCase.
// Failures then show the mode instead of raw bytes.
void PrintTo(const RestoreCase& mode, std::ostream* out) {
    *out << "restore = " << mode.mode;
}

// BridgeTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RestoreTest : public BridgeTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, UnplugAndReplug) {
    const RestoreCase& mode = GetParam();
    // Declared before the bridge, so the directory is still there when the bridge is destroyed at
    // the end of the test.
    TempDir state;
    const std::string stateFile = state.path() + "/desk.state";
    auto bridge = StartOnline(
        Config("restore = " + std::string(mode.mode) + "\nstate_file = " + stateFile + "\n", 1),
        {std::string("--unplug-after=") + mode.unplugAfter, "--replug-after=300"});
    const std::size_t first = bridge->process->Lines().size();
    std::size_t from = client_->Count();
    client_->Publish(Topic("output/2/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("output/2/state"), "ON", 5s, from), 0);
    ASSERT_GE(client_->WaitFor(Topic("availability"), "offline", 10s, from), 0)
        << bridge->process->Output();
    // Printed by the virtual module when the fresh module is plugged in. Its index marks where the
    // frames of the new module begin.
    const int replugged = bridge->process->WaitForLine("rebranché", 5s);
    ASSERT_GE(replugged, 0);
    ASSERT_GE(client_->WaitFor(Topic("availability"), "online", 10s, from), 0)
        << bridge->process->Output();
    // The search starts past the lines already there when the bridge came online, so the opening
    // at startup does not count.
    ASSERT_GE(bridge->process->WaitForLine("module opened", 1s, static_cast<int>(first) + 1), 0);
    from = client_->Count();
    client_->Publish(Topic("output/3/set"), "ON");
    ASSERT_GE(client_->WaitFor(Topic("output/3/state"), "ON", 5s, from), 0);
    std::vector<std::string> frames = bridge->FramesSince(static_cast<std::size_t>(replugged));
    ASSERT_FALSE(frames.empty());
    // With "none" nothing was sent to the new module, yet the mask still has output 2 on, so
    // output 3 makes 0x2 | 0x4 = 0x6 and the frame reads 0x9F. With "off" output 2 was cleared,
    // which leaves 0x4 and 0xBF.
    EXPECT_EQ(frames.back().substr(0, 8), Frame(mode.maskOfNextCommand));
    // Takes the command's own frame away, leaving those sent between the replug and the command.
    frames.pop_back();
    // Checks resend what the module confirmed: only the first frame tells the restore.
    // Bytes 3 to 7 carry what the last reply left there: only the header and outputs tell.
    if (!mode.framesAfterReplug.empty()) {
        ASSERT_FALSE(frames.empty());
        frames.resize(1);
        frames[0] = frames[0].substr(0, 8);
    }
    EXPECT_EQ(frames, mode.framesAfterReplug) << bridge->process->Output();
    const std::vector<Message> output2 = client_->On(Topic("output/2/state"));
    EXPECT_EQ(output2.back().payload, mode.output2StateAfter);
    if (std::string(mode.mode) == "last") {
        // The mask is stored in decimal with a newline: 6 is outputs 2 and 3, so the last command
        // was saved too.
        EXPECT_EQ(ReadFile(stateFile), "6\n");
    }
}

// 0xFF has every output bit set, so all are off; 0xDF has bit 5 clear, which is output 2 on again.
// Mode "off" unplugs after two replies, because the first answers the frame sent at startup and
// only the second answers the command for output 2.
INSTANTIATE_TEST_SUITE_P(Modes, RestoreTest,
                         ::testing::Values(RestoreCase{"none", {}, "ON", 0x6, "1"},
                                           RestoreCase{"off", {"55 AA FF"}, "OFF", 0x4, "2"},
                                           RestoreCase{"last", {"55 AA DF"}, "ON", 0x6, "1"}),
                         [](const ::testing::TestParamInfo<RestoreCase>& mode) {
                             return std::string(mode.param.mode);
                         });

}  // namespace
}  // namespace pelvane::mqtt::test
