// pelvanectl on the virtual module: the command each invocation sends, its exit status and its
// messages, in English and in French.
#include "run_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;

// Generous: the slowest run waits for two read time-outs of 1000 ms each.
constexpr auto kRunLimit = 30s;

enum class Holder { None, Visible, Hidden };
enum class Language { English, French };

struct Invocation {
    CommandResult run;
    std::vector<std::string> commands;  // the eight bytes of each command the module received
    std::vector<std::string> messages;  // pelvanectl's, without "pelvanectl: "
    std::vector<std::string> others;    // every other line, the virtual module's excepted
};

std::vector<std::string> Environment(Language language) {
    return {language == Language::French ? "LANG=fr_FR.UTF-8" : "LANG=C.UTF-8",
            "LC_ALL=", "LC_MESSAGES=", "LANGUAGE=", "LOCPATH=" LOCALES};
}

// pelvanectl ARGUMENTS under the virtual module with `moduleOptions`; `wrapper` goes before
// pelvanectl (a holder of the module, a shell that redirects a stream).
Invocation Pelvanectl(const std::vector<std::string>& moduleOptions,
                      const std::vector<std::string>& arguments,
                      Language language = Language::English,
                      const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> command{VIRTUAL_MODULE};
    command.insert(command.end(), moduleOptions.begin(), moduleOptions.end());
    command.push_back("--");
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    command.push_back(PELVANECTL);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Invocation invocation;
    invocation.run = RunCommand(command, kRunLimit, Environment(language));
    const std::regex received(R"(^commande \d+: ((?:[0-9A-F]{2} ){7}[0-9A-F]{2}) -> )");
    for (const std::string& line : LinesAfter(invocation.run.output, "virtual-module: ")) {
        std::smatch match;
        if (std::regex_search(line, match, received)) {
            invocation.commands.push_back(match[1]);
        }
    }
    invocation.messages = LinesAfter(invocation.run.output, "pelvanectl: ");
    for (const std::string& line : LinesAfter(invocation.run.output, "")) {
        if (line.rfind("virtual-module: ", 0) != 0 && line.rfind("pelvanectl: ", 0) != 0) {
            invocation.others.push_back(line);
        }
    }
    return invocation;
}

std::vector<std::string> HeldBy(Holder holder) {
    switch (holder) {
        case Holder::Visible:
            return {MODULE_HOLDER, "--"};
        case Holder::Hidden:
            return {MODULE_HOLDER, "--hidden", "--"};
        case Holder::None:
            break;
    }
    return {};
}

struct FrameCase {
    std::vector<std::string> arguments;
    const char* command;
};

TEST(PelvanectlTest, EachCommandSendsItsOneFrameSilently) {
    const FrameCase cases[] = {
        {{"set", "1", "3"}, "55 AA AF 00 00 00 00 00"},
        {{"set"}, "55 AA FF 00 00 00 00 00"},
        {{"set", "4", "2"}, "55 AA 5F 00 00 00 00 00"},
        {{"set", "1", "2", "3", "4"}, "55 AA 0F 00 00 00 00 00"},
        {{"set", "3", "3"}, "55 AA BF 00 00 00 00 00"},
        {{"mask", "5"}, "55 AA AF 00 00 00 00 00"},
        {{"mask", "0"}, "55 AA FF 00 00 00 00 00"},
        {{"mask", "15"}, "55 AA 0F 00 00 00 00 00"},
        {{"mask", "0x0a"}, "55 AA 5F 00 00 00 00 00"},
        {{"mask", "0XF"}, "55 AA 0F 00 00 00 00 00"},
        {{"mask", "0b1000"}, "55 AA 7F 00 00 00 00 00"},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Invocation invocation = Pelvanectl({}, c.arguments);
        EXPECT_EQ(invocation.run.status, 0) << invocation.run.output;
        EXPECT_EQ(invocation.commands, std::vector<std::string>{c.command});
        EXPECT_TRUE(invocation.messages.empty()) << invocation.run.output;
        EXPECT_TRUE(invocation.others.empty()) << invocation.run.output;
    }
}

// The state as sent goes to standard output, messages to standard error.
TEST(PelvanectlTest, VerbosePrintsTheStateOnStandardOutput) {
    const std::vector<std::string> quiet = {"sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
    Invocation invocation = Pelvanectl({}, {"-v", "set", "1", "3"}, Language::English, quiet);
    EXPECT_EQ(invocation.others, std::vector<std::string>{"1=on 2=off 3=on 4=off"});
    invocation = Pelvanectl({}, {"mask", "--verbose", "6"});
    EXPECT_EQ(invocation.others, std::vector<std::string>{"1=off 2=on 3=on 4=off"});

    const std::vector<std::string> mute = {"sh", "-c", "exec \"$@\" >/dev/null", "sh"};
    invocation = Pelvanectl({"--no-module"}, {"-v", "set", "1"}, Language::English, mute);
    EXPECT_EQ(invocation.run.status, 1);
    EXPECT_FALSE(invocation.messages.empty());
    EXPECT_TRUE(invocation.others.empty()) << invocation.run.output;
}

struct StatusCase {
    const char* name;
    std::vector<std::string> moduleOptions;
    Holder holder;
    std::vector<std::string> arguments;
    int status;
    std::size_t commandsSent;
    const char* english;  // the first message, as a regular expression
    const char* french;
};

const StatusCase kStatusCases[] = {
    {"ready", {}, Holder::None, {"check"}, 0, 0, nullptr, nullptr},
    {"ready, said with -v",
     {},
     Holder::None,
     {"check", "-v"},
     0,
     0,
     R"(the module \(bus 1, address 2, /dev/bus/usb/001/002\) is ready)",
     R"(le module \(bus 1, adresse 2, /dev/bus/usb/001/002\) est prêt)"},
    // A kernel driver bound to the module is no use: the library detaches it.
    {"kernel driver bound, check",
     {"--kernel-driver"},
     Holder::None,
     {"check"},
     0,
     0,
     nullptr,
     nullptr},
    {"kernel driver bound, set",
     {"--kernel-driver"},
     Holder::None,
     {"set", "2"},
     0,
     1,
     nullptr,
     nullptr},
    {"no module, check",
     {"--no-module"},
     Holder::None,
     {"check"},
     1,
     0,
     R"(no module is plugged in \(USB device 0c70:0000\))",
     R"(aucun module n'est branché \(appareil USB 0c70:0000\))"},
    {"no module, set",
     {"--no-module"},
     Holder::None,
     {"set", "1"},
     1,
     0,
     R"(no module is plugged in \(USB device 0c70:0000\))",
     R"(aucun module n'est branché \(appareil USB 0c70:0000\))"},
    {"not yours, check",
     {"--unwritable"},
     Holder::None,
     {"check"},
     2,
     0,
     R"(the module is plugged in \(bus 1, address 2\), but this user may not open )"
     R"(/dev/bus/usb/001/002 \(owner \S+, group \S+, mode 0444\))",
     R"(le module est branché \(bus 1, adresse 2\), mais cet utilisateur ne peut pas ouvrir )"
     R"(/dev/bus/usb/001/002 \(propriétaire \S+, groupe \S+, mode 0444\))"},
    {"not yours, mask",
     {"--unwritable"},
     Holder::None,
     {"mask", "3"},
     2,
     0,
     R"(the module is plugged in \(bus 1, address 2\), but this user may not open .*)",
     R"(le module est branché \(bus 1, adresse 2\), mais cet utilisateur ne peut pas .*)"},
    {"in use, check",
     {},
     Holder::Visible,
     {"check"},
     3,
     0,
     R"(the module \(bus 1, address 2\) is in use by another program: )"
     R"(module-holder \(process \d+\))",
     R"(le module \(bus 1, adresse 2\) est utilisé par un autre programme : )"
     R"(module-holder \(processus \d+\))"},
    {"in use, set",
     {},
     Holder::Visible,
     {"set", "2"},
     3,
     0,
     R"(the module \(bus 1, address 2\) is in use by another program: module-holder .*)",
     R"(le module \(bus 1, adresse 2\) est utilisé par un autre programme : module-holder .*)"},
    // The retry sends the command a second time.
    {"no answer",
     {"--no-reply"},
     Holder::None,
     {"set", "1"},
     4,
     2,
     R"(the module was opened but did not answer the command)",
     R"(le module a été ouvert mais n'a pas répondu à la commande)"},
    // Held by a program whose files this user may not see, such as another user's.
    {"in use, by a program out of sight",
     {},
     Holder::Hidden,
     {"check"},
     3,
     0,
     R"(the module \(bus 1, address 2\) is in use by another program, which this user may not )"
     R"(see)",
     R"(le module \(bus 1, adresse 2\) est utilisé par un autre programme, que cet utilisateur )"
     R"(ne peut pas voir)"},
    {"not prepared",
     {"--setting-error=eproto"},
     Holder::None,
     {"set", "1"},
     5,
     0,
     R"(the module \(bus 1, address 2\) was found but could not be prepared)",
     R"(le module \(bus 1, adresse 2\) a été trouvé mais n'a pas pu être préparé)"},
    {"usage",
     {},
     Holder::None,
     {"mask", "16"},
     64,
     0,
     R"(mask out of range: 16 \(0 to 15\))",
     R"(masque hors limites : 16 \(0 à 15\))"},
};

TEST(PelvanectlTest, ExitStatusesAndTheirMessagesInEnglishAndFrench) {
    for (const StatusCase& c : kStatusCases) {
        for (Language language : {Language::English, Language::French}) {
            const bool french = language == Language::French;
            SCOPED_TRACE(std::string(c.name) + (french ? ", French" : ", English"));
            const Invocation invocation =
                Pelvanectl(c.moduleOptions, c.arguments, language, HeldBy(c.holder));
            EXPECT_EQ(invocation.run.status, c.status) << invocation.run.output;
            EXPECT_EQ(invocation.commands.size(), c.commandsSent) << invocation.run.output;
            const char* expected = french ? c.french : c.english;
            if (expected == nullptr) {
                EXPECT_TRUE(invocation.messages.empty()) << invocation.run.output;
                continue;
            }
            ASSERT_FALSE(invocation.messages.empty()) << invocation.run.output;
            EXPECT_TRUE(std::regex_match(invocation.messages.front(), std::regex(expected)))
                << invocation.messages.front();
        }
    }
}

// The two commands that install the udev rule, ready to paste.
TEST(PelvanectlTest, NotYoursGivesTheCommandsThatInstallTheRule) {
    const Invocation invocation = Pelvanectl({"--unwritable"}, {"check"});
    ASSERT_EQ(invocation.others.size(), 2u) << invocation.run.output;
    EXPECT_EQ(invocation.others[0],
              R"(  echo 'SUBSYSTEM=="usb", ATTRS{idVendor}=="0c70", ATTRS{idProduct}=="0000", )"
              R"(TAG+="uaccess"' | sudo tee /etc/udev/rules.d/70-pelvane.rules >/dev/null)");
    EXPECT_EQ(invocation.others[1], "  sudo udevadm control --reload");
}

// A holder's name is another program's choice: an escape sequence in it reaches the terminal
// only as harmless characters.
TEST(PelvanectlTest, AHoldersNameIsPrintedWithoutItsControlCharacters) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pelvanectl-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path holder = folder / "holder\x1b[31m";
    std::filesystem::copy_file(MODULE_HOLDER, holder,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(holder, std::filesystem::perms::owner_all);
    const Invocation invocation =
        Pelvanectl({}, {"check"}, Language::English, {holder.string(), "--"});
    std::filesystem::remove_all(folder);
    EXPECT_EQ(invocation.run.status, 3) << invocation.run.output;
    ASSERT_EQ(invocation.messages.size(), 1u) << invocation.run.output;
    EXPECT_NE(invocation.messages[0].find("in use by another program: holder?[31m (process "),
              std::string::npos)
        << invocation.messages[0];
    EXPECT_EQ(invocation.run.output.find('\x1b'), std::string::npos);
}

TEST(PelvanectlTest, VerboseDiagnosisListsWhatIsPluggedIn) {
    const Invocation invocation = Pelvanectl({"--no-module", "--others=2"}, {"check", "-v"});
    EXPECT_EQ(invocation.run.status, 1);
    EXPECT_EQ(invocation.messages, (std::vector<std::string>{
                                       "no module is plugged in (USB device 0c70:0000)",
                                       "plugged in: 1234:5678 (bus 1, address 2)",
                                       "plugged in: 1234:5678 (bus 1, address 3)",
                                   }));
}

TEST(PelvanectlTest, OfTwoModulesTheFirstByAddressIsUsed) {
    Invocation invocation = Pelvanectl({"--others=1", "--modules=2"}, {"check"});
    EXPECT_EQ(invocation.run.status, 0);
    EXPECT_EQ(invocation.messages,
              std::vector<std::string>{"2 modules are plugged in; the one used is at bus 1, "
                                       "address 3"});
    invocation = Pelvanectl({"--others=1", "--modules=2"}, {"set", "4"});
    EXPECT_EQ(invocation.run.status, 0);
    EXPECT_EQ(invocation.commands, std::vector<std::string>{"55 AA 7F 00 00 00 00 00"});
}

struct UsageCase {
    std::vector<std::string> arguments;
    const char* message;
};

TEST(PelvanectlTest, UsageErrorsSayWhatIsWrongAndSendNothing) {
    const UsageCase cases[] = {
        {{}, "no command given"},
        {{"-v"}, "no command given"},
        {{"sett", "1"}, "unknown command: sett"},
        {{"set", "0"}, "no such output: 0 (outputs are 1 to 4)"},
        {{"set", "1", "5"}, "no such output: 5 (outputs are 1 to 4)"},
        {{"set", "99999999999"}, "no such output: 99999999999 (outputs are 1 to 4)"},
        {{"set", "x"}, "not an output number: x"},
        {{"set", "0x1"}, "not an output number: 0x1"},
        {{"set", ""}, "not an output number: "},
        {{"set", "1", "-2"}, "unknown option: -2"},
        {{"mask"}, "mask needs a VALUE"},
        {{"mask", "16"}, "mask out of range: 16 (0 to 15)"},
        {{"mask", "0x10"}, "mask out of range: 0x10 (0 to 15)"},
        {{"mask", "0b10000"}, "mask out of range: 0b10000 (0 to 15)"},
        {{"mask", "18446744073709551617"}, "mask out of range: 18446744073709551617 (0 to 15)"},
        {{"mask", "0x"}, "not a number: 0x"},
        {{"mask", "0b102"}, "not a number: 0b102"},
        {{"mask", "1.5"}, "not a number: 1.5"},
        {{"mask", "five"}, "not a number: five"},
        {{"mask", "1", "2"}, "too many arguments: 2"},
        {{"check", "now"}, "too many arguments: now"},
        {{"--frobnicate", "check"}, "unknown option: --frobnicate"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Invocation invocation = Pelvanectl({}, c.arguments);
        EXPECT_EQ(invocation.run.status, 64);
        EXPECT_TRUE(invocation.commands.empty()) << invocation.run.output;
        EXPECT_EQ(invocation.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(invocation.others,
                  std::vector<std::string>{"Usage: pelvanectl [-v] set [OUTPUT...] | mask VALUE "
                                           "| check"});
    }
}

TEST(PelvanectlTest, HelpListsTheExitStatusesAndVersionPrintsIt) {
    Invocation invocation = Pelvanectl({}, {"check", "--help"});
    EXPECT_EQ(invocation.run.status, 0);
    EXPECT_TRUE(invocation.commands.empty());
    for (const char* status : {"  0   done", "  1   no module", "  2   the module is plugged in",
                               "  3   the module is in use", "  4   the module was opened",
                               "  5   the module was found", "  64  usage error"}) {
        EXPECT_NE(invocation.run.output.find(status), std::string::npos) << status;
    }
    invocation = Pelvanectl({}, {"--version"});
    EXPECT_EQ(invocation.run.status, 0);
    EXPECT_EQ(invocation.others, std::vector<std::string>{"pelvanectl " PELVANE_VERSION});
}

}  // namespace
}  // namespace pelvane::e2e
