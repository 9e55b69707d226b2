// The bridge's configuration file and the set topics' payloads.
#include <gtest/gtest.h>

#include "config.h"
#include "text.h"
#include "topics.h"

namespace pelvane::mqtt {
namespace {

// Feeds configuration texts, command payloads and topic names to the bridge's parsers as plain
// strings and checks what comes back, with no broker or module running. The configuration tests go
// through ParseConfig, whose result carries either a config or an error text, so each test looks
// at config first. The topics test hands a parsed config on to Topics and then asks Classify about
// names built from it. The line below is enough for a valid configuration, and tests append
// further lines to it.
constexpr const char* kBroker = "broker = mqtt://127.0.0.1\n";

struct ErrorCase {
    const char* text;
    const char* error;  // the start of the message, after "FILE:"
};

TEST(Config, ErrorsNameTheFileTheLineAndTheKey) {
    const ErrorCase cases[] = {
        {"broker = mqtt://h\ncolour = blue\n", "2: colour: unknown key"},
        {"# c\n\nbroker = mqtt://h\nrestore = sometimes\n", "4: restore: not none, off or last"},
        {"broker = mqtt://h\nbroker = mqtt://g\n", "2: broker: given twice (first on line 1)"},
        {"broker = http://h\n", "1: broker: not mqtt://HOST[:PORT]"},
        {"broker = mqtt://h:0\n", "1: broker: the port is not a number from 1 to 65535"},
        {"broker = mqtt://h:65536\n", "1: broker: the port"},
        {"broker = mqtt://h:\n", "1: broker: the port"},
        {"broker = mqtt://h:1883x\n", "1: broker: the port"},
        {"broker = mqtt://user@h\n", "1: broker: no host name"},
        {"broker = mqtt://h/path\n", "1: broker: no host name"},
        {"broker = mqtt://\n", "1: broker: no host name"},
        {"broker = mqtt://[::1\n", "1: broker: an IPv6 address without"},
        {"broker = mqtt://h\nreopen_interval = 0\n", "2: reopen_interval: not a whole number"},
        {"broker = mqtt://h\nreopen_interval = 3601\n", "2: reopen_interval: not a whole"},
        {"broker = mqtt://h\nreopen_interval = 5s\n", "2: reopen_interval: not a whole"},
        {"broker = mqtt://h\nreopen_interval = -5\n", "2: reopen_interval: not a whole"},
        {"broker = mqtt://h\nid = my desk\n", "2: id: only letters, digits"},
        {"broker = mqtt://h\nid = a/b\n", "2: id: only letters"},
        {"broker = mqtt://h\ntopic_prefix = home/#\n", "2: topic_prefix: '+', '#'"},
        {"broker = mqtt://h\ntopic_prefix = home/+/x\n", "2: topic_prefix: '+', '#'"},
        {"broker = mqtt://h\ntopic_prefix = /home\n", "2: topic_prefix: a topic level"},
        {"broker = mqtt://h\ndiscovery_prefix = ha/\n", "2: discovery_prefix: a topic level"},
        {"broker = mqtt://h\nclient_id = a b\n", "2: client_id: spaces"},
        {"broker = mqtt://h\nusername =\n", "2: username: no value"},
        {"broker = mqtt://h\njust words\n", "2: just words: not a 'key = value' line"},
        {"broker = mqtt://h\npassword_file = /p\n", "2: password_file: needs a username"},
        {"broker = mqtt://h\nca_file = /ca.pem\n", "2: ca_file: needs an mqtts:// broker"},
        {"restore = off\n", " broker: missing"},
        {"", " broker: missing"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ConfigResult result = ParseConfig(c.text, "/etc/pelvane/x.conf", nullptr);
        EXPECT_FALSE(result.config);
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // starts-with check: 0 on a match, npos otherwise. The wording after the compared part may
        // change without breaking a case.
        EXPECT_EQ(result.error.rfind(std::string("/etc/pelvane/x.conf:") + c.error, 0), 0u)
            << result.error;
    }
}

// The value holds a terminal sequence that sets the window title, ESC ]0; up to BEL. Copied raw
// into a message, it would act on the terminal of whoever reads the log.
TEST(Config, AValueShownInAnErrorIsMadePrintable) {
    const ConfigResult result =
        ParseConfig("broker = mqtt://h\nrestore = \x1b]0;owned\x07\n", "f", nullptr);
    ASSERT_FALSE(result.config);
    EXPECT_EQ(result.error.find('\x1b'), std::string::npos) << result.error;
    // The doubled backslashes make this a search for the visible characters \x1B and \x07, not for
    // the control bytes.
    EXPECT_NE(result.error.find("\\x1B]0;owned\\x07"), std::string::npos) << result.error;
}

// An id line wins over the place, and the place over the fallback "module"; a null and an empty
// place count the same. The place "1-1.2" becomes the id 1_1_2, from which the name, client id and
// state file are built. A key given outright, as in the last case, replaces only its own default.
TEST(Config, DefaultsFollowTheId) {
    struct Case {
        const char* place;  // PELVANE_MODULE
        const char* more;
        const char* id;
        const char* name;
        const char* clientId;
        const char* stateFile;
    };
    const Case cases[] = {
        {nullptr, "", "module", "Pelvane module", "pelvane-mqtt-module",
         "/var/lib/pelvane/module.state"},
        {"", "", "module", "Pelvane module", "pelvane-mqtt-module",
         "/var/lib/pelvane/module.state"},
        {"1-1.2", "", "1_1_2", "Pelvane 1_1_2", "pelvane-mqtt-1_1_2",
         "/var/lib/pelvane/1_1_2.state"},
        {"1-1.2", "id = garage\n", "garage", "Pelvane garage", "pelvane-mqtt-garage",
         "/var/lib/pelvane/garage.state"},
        {nullptr, "id = k\nname = Kitchen\nclient_id = c1\nstate_file = /s\n", "k", "Kitchen", "c1",
         "/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        const ConfigResult result = ParseConfig(std::string(kBroker) + c.more, "f", c.place);
        ASSERT_TRUE(result.config) << result.error;
        EXPECT_EQ(result.config->id, c.id);
        EXPECT_EQ(result.config->name, c.name);
        EXPECT_EQ(result.config->clientId, c.clientId);
        EXPECT_EQ(result.config->stateFile, c.stateFile);
        // No case sets these four keys, so they must keep their defaults whatever the id is.
        EXPECT_EQ(result.config->topicPrefix, "pelvane");
        EXPECT_EQ(result.config->discoveryPrefix, "homeassistant");
        EXPECT_EQ(result.config->restore, Restore::None);
        EXPECT_EQ(result.config->reopenIntervalSeconds, 5);
    }
    // A place with ':' or '/' is refused, not rewritten. The message has to name the variable,
    // since no line of the file is at fault.
    const ConfigResult odd = ParseConfig(kBroker, "f", "usb:1/2");
    ASSERT_FALSE(odd.config);
    EXPECT_NE(odd.error.find("PELVANE_MODULE"), std::string::npos) << odd.error;
}

// Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. The brackets keep an IPv6
// address's colons apart from the port's and are not part of the host, so [::1]:8884 gives ::1 and
// 8884.
TEST(Config, BrokerAddresses) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", false, "127.0.0.1", 1883},
        {"mqtt://broker.lan:1999", false, "broker.lan", 1999},
        {"mqtts://broker.lan", true, "broker.lan", 8883},
        {"mqtts://[::1]:8884", true, "::1", 8884},
        {"mqtt://[::1]", false, "::1", 1883},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Both extra values differ from the defaults None and 5, so the checks below fail if the
        // lines are ignored.
        const ConfigResult result = ParseConfig(
            std::string("broker = ") + c.url + "\nrestore = last\nreopen_interval = 12\n", "f",
            nullptr);
        ASSERT_TRUE(result.config) << result.error;
        EXPECT_EQ(result.config->broker.tls, c.tls);
        EXPECT_EQ(result.config->broker.host, c.host);
        EXPECT_EQ(result.config->broker.port, c.port);
        EXPECT_EQ(result.config->restore, Restore::Last);
        EXPECT_EQ(result.config->reopenIntervalSeconds, 12);
    }
}

TEST(Payloads, OnlyExactWordsAndSmallDecimalsAreCommands) {
    EXPECT_EQ(ParseSwitch("ON"), true);
    EXPECT_EQ(ParseSwitch("OFF"), false);
    // Another case, a blank on either side or a trailing newline already makes the word something
    // else.
    for (const char* bad : {"on", "On", "ON ", " ON", "1", "", "true", "OFFF", "ON\n"}) {
        EXPECT_FALSE(ParseSwitch(bad)) << bad;
    }
    for (int mask = 0; mask <= 15; ++mask) {
        EXPECT_EQ(ParseMask(std::to_string(mask)), mask);
    }
    // Besides values out of range, this refuses other spellings of valid ones, such as "003" and
    // "+1", so each mask has exactly one accepted form.
    for (const char* bad : {"16", "-1", "+1", "0x3", "", " 3", "3 ", "003", "1.0", "99"}) {
        EXPECT_FALSE(ParseMask(bad)) << bad;
    }
}

// Outputs count from 1 in topic names and from 0 in the arrays and in Classify's result:
// outputSet[3] belongs to output/4.
TEST(Topics, TopicsFollowThePrefixesAndTheId) {
    const ConfigResult result =
        ParseConfig("broker = mqtt://h\nid = a_1\ntopic_prefix = home/p\ndiscovery_prefix = ha\n",
                    "f", nullptr);
    ASSERT_TRUE(result.config);
    const Topics topics(*result.config);
    EXPECT_EQ(topics.availability, "home/p/a_1/availability");
    EXPECT_EQ(topics.outputSet[3], "home/p/a_1/output/4/set");
    EXPECT_EQ(topics.outputState[0], "home/p/a_1/output/1/state");
    EXPECT_EQ(topics.maskSet, "home/p/a_1/mask/set");
    EXPECT_EQ(topics.maskState, "home/p/a_1/mask/state");
    EXPECT_EQ(topics.discoveryStatus, "ha/status");
    EXPECT_EQ(topics.discoveryConfig[1], "ha/switch/pelvane_a_1_output_2/config");
    // Starts at a value that is no output, so the 1 expected below must have been written by
    // Classify.
    int output = -1;
    EXPECT_EQ(Classify(topics, "home/p/a_1/output/2/set", output), TopicKind::Output);
    EXPECT_EQ(output, 1);
    // A set topic of the right shape with a number past the last output is told apart from a
    // foreign topic. The bridge's own state topic is Other, so it is not taken for a command.
    EXPECT_EQ(Classify(topics, "home/p/a_1/output/5/set", output), TopicKind::NoSuchOutput);
    EXPECT_EQ(Classify(topics, "home/p/a_1/output/1/state", output), TopicKind::Other);
    EXPECT_EQ(Classify(topics, "home/p/a_1/mask/set", output), TopicKind::Mask);
    EXPECT_EQ(Classify(topics, "ha/status", output), TopicKind::DiscoveryStatus);
}

TEST(Text, JsonAndLogTextAreEscaped) {
    EXPECT_EQ(JsonString("a\"b\\c\nd"), "\"a\\\"b\\\\c\\u000ad\"");
    EXPECT_EQ(Printable("ok\x1b[1m\xff"), "ok\\x1B[1m\\xFF");
    // The limit counts the characters kept; the dots come on top, so a limit of 4 gives 7
    // characters.
    EXPECT_EQ(Printable(std::string(100, 'x'), 4), "xxxx...");
}

}  // namespace
}  // namespace pelvane::mqtt
