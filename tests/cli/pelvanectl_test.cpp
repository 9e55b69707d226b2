// pelvanectl on the virtual module: the command each invocation sends, its exit status, what
// it writes on standard output and on standard error, in English and in French.
#include "run_apart.h"
#include "stuck_file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace pelvane::cli_test {
namespace {

using namespace std::chrono_literals;

// Generous: the slowest run waits for two read time-outs of 1000 ms each.
constexpr auto kRunLimit = 30s;

// Who has the module open while pelvanectl runs. HeldBy turns it into the words that go before
// pelvanectl on the command line; Hidden is a holder whose files in /proc pelvanectl may not read.
enum class Holder { None, Visible, Hidden };
enum class Language { English, French };

// Compared exactly in two places: as the one line without prefix after a usage error, and as the
// first line of the help. A change to pelvanectl's usage line has to be made here and in the
// French text together.
const char kUsage[] =
    "Usage: pelvanectl [-v] [--module PLACE] set [OUTPUT...] | mask VALUE | check | list";
const char kUsageFrench[] =
    "Usage : pelvanectl [-v] [--module EMPLACEMENT] set [SORTIE...] | mask VALEUR | check | list";

// What one run left behind. Pelvanectl() fills the four lists from the raw streams in `run`; a
// line of the virtual module that is not a received command appears in none of them, only in the
// raw text.
struct Invocation {
    Streams run;
    std::vector<std::string> commands;  // the eight bytes of each command the module received
    std::vector<std::string> output;    // pelvanectl's standard output, line by line
    std::vector<std::string> messages;  // its "pelvanectl: " lines on standard error, without it
    std::vector<std::string> errors;    // every other line of its standard error
    // For failure messages: the raw streams, with the virtual module's own lines that the lists
    // leave out.
    std::string Both() const {
        return "standard output:\n" + run.out + "standard error:\n" + run.err;
    }
};

// LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG for messages, so they are cleared, or
// the settings of whoever runs the tests could choose the language. LOCPATH sends the C library to
// the test's own locales; LOCALES is joined to it by the compiler and so has to be a string
// literal.
std::vector<std::string> Environment(Language language) {
    return {language == Language::French ? "LANG=fr_FR.UTF-8" : "LANG=C.UTF-8",
            "LC_ALL=", "LC_MESSAGES=", "LANGUAGE=", "LOCPATH=" LOCALES};
}

// pelvanectl ARGUMENTS under the virtual module with `moduleOptions`; `wrapper` goes before
// pelvanectl (a holder of the module, a shell that redirects a stream). The virtual module's
// own lines share pelvanectl's streams and are told apart by their prefix.
Invocation Pelvanectl(const std::vector<std::string>& moduleOptions,
                      const std::vector<std::string>& arguments,
                      Language language = Language::English,
                      const std::vector<std::string>& wrapper = {},
                      std::chrono::milliseconds limit = kRunLimit) {
    // The words nest from the outside in. With the module option --modules=2, the wrapper
    // {MODULE_HOLDER, "--"} and the argument list, the command is: VIRTUAL_MODULE --modules=2 --
    // MODULE_HOLDER -- PELVANECTL list. A wrapper must therefore end where it expects a command to
    // follow.
    std::vector<std::string> command{VIRTUAL_MODULE};
    command.insert(command.end(), moduleOptions.begin(), moduleOptions.end());
    command.push_back("--");
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    command.push_back(PELVANECTL);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Invocation invocation;
    invocation.run = RunApart(command, limit, Environment(language));
    // Seven hex pairs with a space after each, then an eighth without, so the captured text has no
    // trailing space and can be compared with the tables as it is. The virtual module's wording
    // stays French whichever language pelvanectl is run in.
    const std::regex received(
        R"(^virtual-module: commande \d+: ((?:[0-9A-F]{2} ){7}[0-9A-F]{2}) -> )");
    for (const std::string& line : Lines(invocation.run.out)) {
        std::smatch match;
        // A search, not a full match, because the text after the arrow varies; the ^ still ties it
        // to the start of the line.
        if (std::regex_search(line, match, received)) {
            invocation.commands.push_back(match[1]);
        } else if (line.rfind("virtual-module: ", 0) != 0) {
            invocation.output.push_back(line);
        }
    }
    for (const std::string& line : Lines(invocation.run.err)) {
        // rfind with position 0 looks at the start of the line only, which makes it a test for the
        // prefix.
        if (line.rfind("pelvanectl: ", 0) == 0) {
            // 12 is the length of "pelvanectl: ", ten letters, a colon and a space; the two have
            // to change together.
            invocation.messages.push_back(line.substr(12));
        } else if (line.rfind("virtual-module: ", 0) != 0) {
            invocation.errors.push_back(line);
        }
    }
    return invocation;
}

// A folder of the test's, removed with what it holds whatever the test's outcome.
struct TemporaryFolder {
    // An existing folder is accepted, so one left by an interrupted run does no harm here.
    explicit TemporaryFolder(std::filesystem::path where) : path(std::move(where)) {
        std::filesystem::create_directories(path);
    }
    ~TemporaryFolder() {
        // The overload with an error code reports a failed removal instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // A copy would remove the folder at its own end while the other object still uses it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path path;
};

// The last "--" ends the holder's own options, so that pelvanectl and its arguments become the
// COMMAND it runs. None gives no words at all, and pelvanectl then follows the virtual module
// directly.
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
    // The eight bytes as the virtual module prints them: upper-case hex, separated by single
    // spaces.
    const char* command;
};

TEST(PelvanectlTest, EachCommandSendsItsOneFrameSilently) {
    // Only the third byte varies: its high half is the mask inverted over four bits, its low half
    // stays F. Outputs 1 and 3 make mask 0101, inverted 1010, hence AF; no output gives FF and all
    // four give 0F. An output named twice counts once: `set 3 3` is mask 0100, inverted 1011,
    // hence BF.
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
        EXPECT_EQ(invocation.run.status, 0) << invocation.Both();
        // Comparing with a list of one element also shows that the frame was sent once, not
        // repeated.
        EXPECT_EQ(invocation.commands, std::vector<std::string>{c.command});
        EXPECT_TRUE(invocation.output.empty()) << invocation.Both();
        // The raw stream is checked here, so a line of any origin on standard error fails the
        // case.
        EXPECT_TRUE(invocation.run.err.empty()) << invocation.Both();
    }
}

// The state as sent goes to standard output, and only once the module took the command.
TEST(PelvanectlTest, VerbosePrintsTheStateOnStandardOutputAfterSuccessOnly) {
    Invocation invocation = Pelvanectl({}, {"-v", "set", "1", "3"});
    EXPECT_EQ(invocation.run.status, 0);
    EXPECT_EQ(invocation.output, std::vector<std::string>{"1=on 2=off 3=on 4=off"});
    EXPECT_EQ(invocation.run.err, "");
    // The long option stands between the command and its value this time. 6 is binary 0110, so
    // outputs 2 and 3 are on.
    invocation = Pelvanectl({}, {"mask", "--verbose", "6"});
    EXPECT_EQ(invocation.output, std::vector<std::string>{"1=off 2=on 3=on 4=off"});
    EXPECT_EQ(invocation.run.err, "");

    // --no-reply matters most: there the module does receive the command, yet the state must not
    // be printed, because nothing confirmed it. Each failure has its own exit status, checked in
    // the status table, so any status but 0 will do here.
    for (const char* failure : {"--no-module", "--no-reply", "--unwritable"}) {
        SCOPED_TRACE(failure);
        invocation = Pelvanectl({failure}, {"-v", "set", "1"});
        EXPECT_NE(invocation.run.status, 0);
        EXPECT_FALSE(invocation.messages.empty()) << invocation.Both();
        EXPECT_TRUE(invocation.output.empty()) << invocation.Both();
    }
}

// One situation, run once in each language with the same expected status and number of commands. A
// null message means that pelvanectl must write no message at all.
struct StatusCase {
    const char* name;
    std::vector<std::string> moduleOptions;
    Holder holder;
    std::vector<std::string> arguments;
    int status;
    // Counts the frames the virtual module reported. It is 0 for every check, which must diagnose
    // without switching an output.
    std::size_t commandsSent;
    const char* english;  // the first message, as a regular expression
    const char* french;
};

// Several failures appear once with check and once with a command that switches outputs, since
// both must end with the same status and the same diagnosis. The patterns have to match a whole
// message, so the parentheses of the text are escaped, and only what varies, such as a process
// number or an owner, is left open.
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
            // With a holder, the status comes through module-holder, which exits with its
            // command's status. A 125 here would mean that the holder could not open the module,
            // and a 127 that it could not start pelvanectl.
            EXPECT_EQ(invocation.run.status, c.status) << invocation.Both();
            EXPECT_EQ(invocation.commands.size(), c.commandsSent) << invocation.Both();
            const char* expected = french ? c.french : c.english;
            if (expected == nullptr) {
                EXPECT_TRUE(invocation.messages.empty()) << invocation.Both();
                continue;
            }
            // Stops the test before front(), which is undefined on an empty vector.
            ASSERT_FALSE(invocation.messages.empty()) << invocation.Both();
            // Only the first message is compared, so a diagnosis may add further lines without
            // failing the case.
            EXPECT_TRUE(std::regex_match(invocation.messages.front(), std::regex(expected)))
                << invocation.messages.front();
        }
    }
}

// The two commands that install the udev rule, ready to paste.
TEST(PelvanectlTest, NotYoursGivesTheCommandsThatInstallTheRule) {
    const Invocation invocation = Pelvanectl({"--unwritable"}, {"check"});
    EXPECT_TRUE(invocation.output.empty()) << invocation.Both();
    // `errors` holds the lines without pelvanectl's prefix, so finding both commands there shows
    // that they can be pasted as they stand. The size is asserted because both elements are
    // indexed below.
    ASSERT_EQ(invocation.errors.size(), 2u) << invocation.Both();
    // Raw strings, since the rule mixes both kinds of quotes. The comparison is exact, including
    // the two leading spaces, so any change to the rule's text must be repeated here.
    EXPECT_EQ(invocation.errors[0],
              R"(  echo 'SUBSYSTEM=="usb", ATTRS{idVendor}=="0c70", ATTRS{idProduct}=="0000", )"
              R"(TAG+="uaccess"' | sudo tee /etc/udev/rules.d/70-pelvane.rules >/dev/null)");
    EXPECT_EQ(invocation.errors[1], "  sudo udevadm control --reload");
}

// No byte that a terminal acts on, other than the line ends: C0, DEL, C1 in UTF-8 or alone.
testing::AssertionResult HarmlessOnATerminal(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed, and a byte from 0x80 up would then be negative and pass for a
        // control below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8 the controls U+0080 to U+009F are written C2 80 to C2 9F, so the lead byte C2
        // is judged together with the byte after it.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        // A byte from 80 to 9F is a control of its own only at the start or after an ASCII byte;
        // after another high byte it is taken as part of a character. In the euro sign, E2 82 AC,
        // the 82 follows E2 and is accepted, while "a" followed by 9B is reported.
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1 ||
            (c >= 0x80 && c <= 0x9F &&
             (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80))) {
            return testing::AssertionFailure() << "byte " << static_cast<int>(c) << " at " << i;
        }
    }
    return testing::AssertionSuccess();
}

struct HolderNameCase {
    const char* name;
    std::string file;   // the holder's program file's name
    std::string shown;  // as pelvanectl shows it
};

// A holder's name is another program's choice: whatever it holds reaches the terminal only as
// harmless characters, and it is named in full, not cut to the kernel's 15 characters.
TEST(PelvanectlTest, AHoldersNameIsShownInFullAndHarmless) {
    // The line feed case would produce a second line that reads like a message of pelvanectl's
    // own; the check for exactly one message below catches that. The long name has 32 characters,
    // over twice what the kernel's short name can hold.
    const HolderNameCase cases[] = {
        {"escape sequence", "holder\x1b[31m", "holder?[31m"},
        {"carriage return", "holder\rready", "holder?ready"},
        {"line feed", "holder\npelvanectl: ready", "holder?pelvanectl: ready"},
        {"delete", "holder\x7f", "holder?"},
        {"C1 CSI",
         "holder\xc2\x9b"
         "31m",
         "holder?31m"},
        {"not UTF-8",
         "holder\x9b"
         "31m\xff",
         "holder?31m?"},
        {"accented", "d\xc3\xa9tenteur", "d\xc3\xa9tenteur"},
        {"long name", "a-module-holder-with-a-long-name", "a-module-holder-with-a-long-name"},
    };
    // The process id in the name keeps two runs of the tests at the same time out of each other's
    // folder.
    const TemporaryFolder folder(std::filesystem::temp_directory_path() /
                                 ("pelvanectl-test-" + std::to_string(getpid())));
    for (const HolderNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path holder = folder.path / c.file;
        // The holder is copied under the name to be tested, because a running program is shown by
        // the name of its file.
        std::filesystem::copy_file(MODULE_HOLDER, holder,
                                   std::filesystem::copy_options::overwrite_existing);
        // The owner needs the execute permission for the copy to be started at all.
        std::filesystem::permissions(holder, std::filesystem::perms::owner_all);
        const Invocation invocation =
            Pelvanectl({}, {"check"}, Language::English, {holder.string(), "--"});
        std::filesystem::remove(holder);
        EXPECT_EQ(invocation.run.status, 3) << invocation.Both();
        ASSERT_EQ(invocation.messages.size(), 1u) << invocation.Both();
        // The shown name may hold characters that mean something in a pattern, so a backslash is
        // put before each of them; $& stands for the character found. "holder?[31m" becomes
        // "holder\?\[31m" and then matches only itself.
        EXPECT_TRUE(std::regex_match(
            invocation.messages[0],
            std::regex(R"(the module \(bus 1, address 2\) is in use by another program: )" +
                       std::regex_replace(c.shown, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                       R"( \(process \d+\))")))
            << invocation.messages[0];
        // Checks the raw stream, so that the harmful bytes are caught on whichever line they
        // appear.
        EXPECT_TRUE(HarmlessOnATerminal(invocation.run.err));
        EXPECT_TRUE(invocation.errors.empty()) << invocation.Both();
    }
}

TEST(PelvanectlTest, VerboseDiagnosisListsWhatIsPluggedIn) {
    const Invocation invocation = Pelvanectl({"--no-module", "--others=2"}, {"check", "-v"});
    EXPECT_EQ(invocation.run.status, 1);
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping and would split the list at its commas into extra macro arguments.
    EXPECT_EQ(invocation.messages, (std::vector<std::string>{
                                       "no module is plugged in (USB device 0c70:0000)",
                                       "plugged in: 1234:5678 (bus 1, address 2)",
                                       "plugged in: 1234:5678 (bus 1, address 3)",
                                   }));
    EXPECT_TRUE(invocation.output.empty()) << invocation.Both();
}

TEST(PelvanectlTest, OfTwoModulesTheFirstByAddressIsUsed) {
    // The other device takes address 2, so the modules stand at 3 and 4, and the one at 3 is used.
    // The notice appears without -v, and the status stays 0 because having two modules is no
    // failure.
    Invocation invocation = Pelvanectl({"--others=1", "--modules=2"}, {"check"});
    EXPECT_EQ(invocation.run.status, 0);
    EXPECT_EQ(invocation.messages,
              std::vector<std::string>{"2 modules are plugged in; the one used is at bus 1, "
                                       "address 3"});
    invocation = Pelvanectl({"--others=1", "--modules=2"}, {"set", "4"});
    EXPECT_EQ(invocation.run.status, 0);
    // Output 4 alone is mask 1000, inverted 0111, hence 7F; the single entry shows that only one
    // of the two modules got a command.
    EXPECT_EQ(invocation.commands, std::vector<std::string>{"55 AA 7F 00 00 00 00 00"});
}

// The place of the module that heard each command, from the virtual module's lines ("[1-2]",
// which it adds when several modules are plugged in).
std::vector<std::string> PlacesHeard(const Invocation& invocation) {
    // Captures the place between the brackets at the end of the line, "1-2" from "[1-2]". A line
    // without brackets gives nothing, so with a single module the list is empty even when commands
    // were heard.
    const std::regex heard(R"(^virtual-module: commande \d+: .* -> sorties: .*\[(\d+-[\d.]+)\]$)");
    std::vector<std::string> places;
    for (const std::string& line : Lines(invocation.run.out)) {
        std::smatch match;
        if (std::regex_search(line, match, heard)) {
            places.push_back(match[1]);
        }
    }
    return places;
}

// One run and all that is expected of it. placesHeard is empty for check, list and the failures,
// which send nothing; output and messages must match line for line, in number as well as in text.
struct ModuleCase {
    const char* name;
    std::vector<std::string> moduleOptions;
    std::vector<std::string> wrapper;  // before pelvanectl: a holder, or env PELVANE_MODULE=...
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> placesHeard;
    std::vector<std::regex> output;    // pelvanectl's standard output, line by line
    std::vector<std::regex> messages;  // its messages, line by line
};

// Several modules: --module (or PELVANE_MODULE) picks one by its place for the command, the
// diagnosis and list; list tells every module's place and use.
TEST(PelvanectlTest, ModulesByTheirPlaceOnTheBus) {
    // Places and addresses are numbered apart. With --others=1 the other device is at 1-1 and
    // address 2, and the modules follow at 1-2 with address 3 and 1-3 with address 4. So --module
    // 1-1 finds a device there that is no module, and ends with status 1 like an empty place. In
    // the held case, the holder takes the first module, 1-2, and the second stays free.
    const ModuleCase cases[] = {
        {"set on the second",
         {"--modules=2"},
         {},
         {"--module", "1-2", "set", "1", "3"},
         0,
         {"1-2"},
         {},
         {}},
        {"set on the first", {"--modules=2"}, {}, {"--module=1-1", "set", "4"}, 0, {"1-1"}, {}, {}},
        {"PELVANE_MODULE alone",
         {"--modules=2"},
         {"env", "PELVANE_MODULE=1-2"},
         {"set", "2"},
         0,
         {"1-2"},
         {},
         {}},
        {"the option over the environment",
         {"--modules=2"},
         {"env", "PELVANE_MODULE=1-2"},
         {"--module", "1-1", "set", "2"},
         0,
         {"1-1"},
         {},
         {}},
        {"nothing at that place",
         {"--modules=2"},
         {},
         {"--module", "1-3", "set", "1"},
         1,
         {},
         {},
         {std::regex(R"(no module is plugged in at 1-3 \(USB device 0c70:0000\))")}},
        {"another device at that place",
         {"--others=1", "--modules=2"},
         {},
         {"--module", "1-1", "check"},
         1,
         {},
         {},
         {std::regex(R"(no module is plugged in at 1-1 \(USB device 0c70:0000\))")}},
        {"check at a place",
         {"--others=1", "--modules=2"},
         {},
         {"-v", "--module", "1-3", "check"},
         0,
         {},
         {},
         {std::regex(R"(the module \(bus 1, address 4, /dev/bus/usb/001/004\) is ready)")}},
        {"list",
         {"--others=1", "--modules=2"},
         {},
         {"list"},
         0,
         {},
         {std::regex(R"(1-2 \(bus 1, address 3\): free)"),
          std::regex(R"(1-3 \(bus 1, address 4\): free)")},
         {}},
        {"list with one held",
         {"--others=1", "--modules=2"},
         {MODULE_HOLDER, "--"},
         {"list"},
         0,
         {},
         {std::regex(R"(1-2 \(bus 1, address 3\): in use by module-holder \(process \d+\))"),
          std::regex(R"(1-3 \(bus 1, address 4\): free)")},
         {}},
        {"list held by another user's program",
         {},
         {MODULE_HOLDER, "--hidden", "--"},
         {"list"},
         0,
         {},
         {std::regex(R"(1-1 \(bus 1, address 2\): in use by a program this user may not see)")},
         {}},
        {"list at a place",
         {"--modules=2"},
         {},
         {"--module", "1-2", "list"},
         0,
         {},
         {std::regex(R"(1-2 \(bus 1, address 3\): free)")},
         {}},
        {"list not this user's",
         {"--unwritable"},
         {},
         {"list"},
         0,
         {},
         {std::regex(R"(1-1 \(bus 1, address 2\): this user may not open /dev/bus/usb/001/002)")},
         {}},
        {"list without a module",
         {"--no-module", "--others=1"},
         {},
         {"list"},
         1,
         {},
         {},
         {std::regex(R"(no module is plugged in \(USB device 0c70:0000\))")}},
        {"list nothing at that place",
         {"--modules=2"},
         {},
         {"--module", "2-1", "list"},
         1,
         {},
         {},
         {std::regex(R"(no module is plugged in at 2-1 \(USB device 0c70:0000\))")}},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Invocation invocation =
            Pelvanectl(c.moduleOptions, c.arguments, Language::English, c.wrapper);
        EXPECT_EQ(invocation.run.status, c.status) << invocation.Both();
        // Compares the whole list, so a command that reached both modules, or the wrong one, fails
        // the case.
        EXPECT_EQ(PlacesHeard(invocation), c.placesHeard) << invocation.Both();
        // The sizes are asserted first because the loop indexes both vectors with the same
        // counter; a missing line would otherwise be read past the end.
        ASSERT_EQ(invocation.output.size(), c.output.size()) << invocation.Both();
        for (std::size_t i = 0; i < c.output.size(); ++i) {
            EXPECT_TRUE(std::regex_match(invocation.output[i], c.output[i])) << invocation.Both();
        }
        ASSERT_EQ(invocation.messages.size(), c.messages.size()) << invocation.Both();
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_TRUE(std::regex_match(invocation.messages[i], c.messages[i]))
                << invocation.Both();
        }
    }
}

TEST(PelvanectlTest, ListSpeaksFrench) {
    // The holder opens the first of the two modules, which is why 1-1 is expected in use and 1-2
    // free.
    const Invocation invocation =
        Pelvanectl({"--modules=2"}, {"list"}, Language::French, {MODULE_HOLDER, "--"});
    EXPECT_EQ(invocation.run.status, 0) << invocation.Both();
    ASSERT_EQ(invocation.output.size(), 2u) << invocation.Both();
    EXPECT_TRUE(std::regex_match(
        invocation.output[0],
        std::regex(R"(1-1 \(bus 1, adresse 2\) : utilisé par module-holder \(processus \d+\))")))
        << invocation.Both();
    // Nothing in this line varies from run to run, so it is compared as plain text; the line
    // before it needs a pattern for the process number.
    EXPECT_EQ(invocation.output[1], "1-2 (bus 1, adresse 3) : libre");
}

// One wrong command line and its single message in each language, without the "pelvanectl: "
// prefix, which Pelvanectl() has already removed.
struct UsageCase {
    std::vector<std::string> arguments;
    const char* english;
    const char* french;
};

// The message and the usage line on standard error, nothing on standard output, nothing sent;
// the user's own words quoted back harmless.
TEST(PelvanectlTest, UsageErrorsSayWhatIsWrongOnStandardErrorAndSendNothing) {
    // 18446744073709551617 is 2^64 + 1: in a 64-bit number that wraps around it would become 1, a
    // valid mask, so it must be refused as out of range. Control characters in a quoted word come
    // back as question marks, and the two bytes C2 9B as a single one, since both languages run in
    // UTF-8. After set, "-2" is a number and no such output, while "-v2" is an unknown option.
    const UsageCase cases[] = {
        {{}, "no command given", "aucune commande donnée"},
        {{"-v"}, "no command given", "aucune commande donnée"},
        {{"--"}, "no command given", "aucune commande donnée"},
        {{"sett", "1"}, "unknown command: sett", "commande inconnue : sett"},
        {{"--", "--help"}, "unknown command: --help", "commande inconnue : --help"},
        {{"set", "0"},
         "no such output: 0 (outputs are 1 to 4)",
         "sortie inexistante : 0 (les sorties vont de 1 à 4)"},
        {{"set", "1", "5"},
         "no such output: 5 (outputs are 1 to 4)",
         "sortie inexistante : 5 (les sorties vont de 1 à 4)"},
        {{"set", "99999999999"},
         "no such output: 99999999999 (outputs are 1 to 4)",
         "sortie inexistante : 99999999999 (les sorties vont de 1 à 4)"},
        {{"set", "1", "-2"},
         "no such output: -2 (outputs are 1 to 4)",
         "sortie inexistante : -2 (les sorties vont de 1 à 4)"},
        {{"set", "x"}, "not an output number: x", "pas un numéro de sortie : x"},
        {{"set", "0x1"}, "not an output number: 0x1", "pas un numéro de sortie : 0x1"},
        {{"set", ""}, "not an output number: ", "pas un numéro de sortie : "},
        {{"set", "--", "-v"}, "not an output number: -v", "pas un numéro de sortie : -v"},
        {{"set", "\x1b[31mX"}, "not an output number: ?[31mX", "pas un numéro de sortie : ?[31mX"},
        {{"set", "1\r2"}, "not an output number: 1?2", "pas un numéro de sortie : 1?2"},
        {{"set",
          "\xc2\x9b"
          "2J"},
         "not an output number: ?2J",
         "pas un numéro de sortie : ?2J"},
        {{"set", "1", "-v2"}, "unknown option: -v2", "option inconnue : -v2"},
        {{"mask"}, "mask needs a VALUE", "mask demande une VALEUR"},
        {{"mask", "16"}, "mask out of range: 16 (0 to 15)", "masque hors limites : 16 (0 à 15)"},
        {{"mask", "-1"}, "mask out of range: -1 (0 to 15)", "masque hors limites : -1 (0 à 15)"},
        {{"mask", "0x10"},
         "mask out of range: 0x10 (0 to 15)",
         "masque hors limites : 0x10 (0 à 15)"},
        {{"mask", "0b10000"},
         "mask out of range: 0b10000 (0 to 15)",
         "masque hors limites : 0b10000 (0 à 15)"},
        {{"mask", "18446744073709551617"},
         "mask out of range: 18446744073709551617 (0 to 15)",
         "masque hors limites : 18446744073709551617 (0 à 15)"},
        {{"mask", "0x"}, "not a number: 0x", "pas un nombre : 0x"},
        {{"mask", "0b102"}, "not a number: 0b102", "pas un nombre : 0b102"},
        {{"mask", "1.5"}, "not a number: 1.5", "pas un nombre : 1.5"},
        {{"mask", "five"}, "not a number: five", "pas un nombre : five"},
        {{"mask", "1", "2"}, "too many arguments: 2", "trop d'arguments : 2"},
        {{"check", "now"}, "too many arguments: now", "trop d'arguments : now"},
        {{"check", "\x7f"}, "too many arguments: ?", "trop d'arguments : ?"},
        {{"--frobnicate", "check"},
         "unknown option: --frobnicate",
         "option inconnue : --frobnicate"},
        {{"-\x1b]0;title\a", "check"},
         "unknown option: -?]0;title?",
         "option inconnue : -?]0;title?"},
        {{"list", "all"}, "too many arguments: all", "trop d'arguments : all"},
        {{"set", "1", "--module"}, "--module needs a PLACE", "--module demande un EMPLACEMENT"},
        {{"--module", "1-02", "set"},
         "not a place on the bus: 1-02 (a place is written as 1-2 or 3-1.4)",
         "pas un emplacement du bus : 1-02 (un emplacement s'écrit 1-2 ou 3-1.4)"},
        {{"--module=usb1", "list"},
         "not a place on the bus: usb1 (a place is written as 1-2 or 3-1.4)",
         "pas un emplacement du bus : usb1 (un emplacement s'écrit 1-2 ou 3-1.4)"},
        {{"--module", "\x1b[2J", "check"},
         "not a place on the bus: ?[2J (a place is written as 1-2 or 3-1.4)",
         "pas un emplacement du bus : ?[2J (un emplacement s'écrit 1-2 ou 3-1.4)"},
    };
    for (const UsageCase& c : cases) {
        for (Language language : {Language::English, Language::French}) {
            const bool french = language == Language::French;
            SCOPED_TRACE(testing::PrintToString(c.arguments) + (french ? ", French" : ""));
            // The virtual module is given no options and so is ready for use; an empty list of
            // commands then means that pelvanectl refused the words, not that the module was out
            // of reach.
            const Invocation invocation = Pelvanectl({}, c.arguments, language);
            EXPECT_EQ(invocation.run.status, 64);
            EXPECT_TRUE(invocation.commands.empty()) << invocation.Both();
            EXPECT_EQ(invocation.messages, std::vector<std::string>{french ? c.french : c.english});
            // Exactly one line besides the message, so a repeated usage line, or the whole help,
            // would fail.
            EXPECT_EQ(invocation.errors, std::vector<std::string>{french ? kUsageFrench : kUsage});
            EXPECT_TRUE(invocation.output.empty()) << invocation.Both();
            EXPECT_TRUE(HarmlessOnATerminal(invocation.run.err));
        }
    }
}

// The first of the lines must also be the first line of the help; the others may stand anywhere in
// it.
struct HelpCase {
    Language language;
    std::vector<std::string> lines;  // among the help's lines
};

// The help and the version on standard output, nothing on standard error, status 0.
TEST(PelvanectlTest, HelpAndVersionGoToStandardOutput) {
    // Lines are compared whole, so the entry for status 2 ends at "or the module" (in French "ou
    // le"), where the help breaks that sentence. Rewrapping the help changes the expected lines
    // too.
    const HelpCase cases[] = {
        {Language::English,
         {kUsage, "Switches the four outputs of the USB output module.", "Exit status:",
          "  0   done (check: the module is ready)", "  1   no module is plugged in",
          "  2   the module is plugged in but this user may not open it, or the module",
          "  3   the module is in use by another program",
          "  4   the module was opened but did not answer the command",
          "  5   the module was found but could not be prepared", "  64  usage error",
          "  74  the output could not be written",
          "  77  pelvanectl was started setuid or setgid, which it refuses"}},
        {Language::French,
         {kUsageFrench, "Commande les quatre sorties du module de sorties USB.", "Code de sortie :",
          "  0   fait (check : le module est prêt)", "  1   aucun module n'est branché",
          "  2   le module est branché mais cet utilisateur ne peut pas l'ouvrir, ou le",
          "  3   le module est utilisé par un autre programme",
          "  4   le module a été ouvert mais n'a pas répondu à la commande",
          "  5   le module a été trouvé mais n'a pas pu être préparé", "  64  erreur d'utilisation",
          "  74  la sortie n'a pas pu être écrite",
          "  77  pelvanectl a été lancé setuid ou setgid, ce qu'il refuse"}},
    };
    for (const HelpCase& c : cases) {
        // Three positions of the option: after a command, alone, and after the value 99, which
        // without --help would be a usage error with status 64. The help must win in all three.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"check", "--help"}, std::vector<std::string>{"-h"},
              std::vector<std::string>{"mask", "99", "--help"}}) {
            SCOPED_TRACE(testing::PrintToString(arguments));
            const Invocation invocation = Pelvanectl({}, arguments, c.language);
            EXPECT_EQ(invocation.run.status, 0);
            // An empty list here shows that asking for help together with mask sends nothing to
            // the module.
            EXPECT_TRUE(invocation.commands.empty());
            EXPECT_EQ(invocation.run.err, "");
            ASSERT_FALSE(invocation.output.empty());
            EXPECT_EQ(invocation.output.front(), c.lines.front());
            for (const std::string& line : c.lines) {
                EXPECT_NE(std::find(invocation.output.begin(), invocation.output.end(), line),
                          invocation.output.end())
                    << line;
            }
        }
        // `set` without an output is a complete command that switches everything off, so --version
        // after it has to take precedence over the command.
        for (const char* version : {"--version", "-V"}) {
            const Invocation invocation = Pelvanectl({}, {"set", version}, c.language);
            EXPECT_EQ(invocation.run.status, 0);
            EXPECT_EQ(invocation.output, std::vector<std::string>{"pelvanectl " PELVANE_VERSION});
            EXPECT_EQ(invocation.run.err, "");
        }
    }
}

// One command run with its standard output made unwritable by the shell. commandsSent can be 1
// together with status 74: the module has then switched, and only the report of it was lost.
struct WriteErrorCase {
    const char* redirection;  // of pelvanectl's standard output, in sh
    std::vector<std::string> arguments;
    int status;
    std::size_t commandsSent;
    const char* message;  // nullptr: none
};

// What pelvanectl prints and could not write is an error, as for any Unix tool; a command
// that prints nothing succeeds whatever its standard output is.
TEST(PelvanectlTest, AFailedWriteToStandardOutputIsStatus74) {
    // The ends of both messages are the C library's texts for ENOSPC and EBADF, in English because
    // these runs use the C.UTF-8 locale.
    const char* full = "write error on standard output: No space left on device";
    const char* closed = "write error on standard output: Bad file descriptor";
    // The same command ends differently with and without -v: `-v set 1` has a line to print and
    // fails with 74, `set 1` has none and succeeds. The usage error keeps its 64, since its
    // message goes to standard error and standard output is not used.
    const WriteErrorCase cases[] = {
        {">/dev/full", {"--help"}, 74, 0, full},
        {">/dev/full", {"--version"}, 74, 0, full},
        {">/dev/full", {"-v", "set", "1"}, 74, 1, full},
        {">/dev/full", {"mask", "5", "-v"}, 74, 1, full},
        {">&-", {"--help"}, 74, 0, closed},
        {">&-", {"-v", "set", "1"}, 74, 1, closed},
        {">/dev/full", {"set", "1"}, 0, 1, nullptr},
        {">&-", {"mask", "3"}, 0, 1, nullptr},
        {">&-", {"check"}, 0, 0, nullptr},
        {">/dev/full", {"mask", "16"}, 64, 0, "mask out of range: 16 (0 to 15)"},
    };
    for (const WriteErrorCase& c : cases) {
        SCOPED_TRACE(std::string(c.redirection) + " " + testing::PrintToString(c.arguments));
        // The final "sh" becomes $0, so that "$@" starts at pelvanectl. exec replaces the shell,
        // and the status seen is pelvanectl's own. Only pelvanectl's output is redirected: the
        // virtual module stands outside the shell, its lines still arrive, and the commands can be
        // counted.
        const std::vector<std::string> shell = {"/bin/sh", "-c",
                                                std::string("exec \"$@\" ") + c.redirection, "sh"};
        const Invocation invocation = Pelvanectl({}, c.arguments, Language::English, shell);
        EXPECT_EQ(invocation.run.status, c.status) << invocation.Both();
        EXPECT_EQ(invocation.commands.size(), c.commandsSent) << invocation.Both();
        EXPECT_EQ(invocation.messages, c.message == nullptr ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.message});
    }
    const std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    const Invocation invocation = Pelvanectl({}, {"--help"}, Language::French, shell);
    EXPECT_EQ(invocation.run.status, 74);
    ASSERT_EQ(invocation.messages.size(), 1u) << invocation.Both();
    // Only the translated beginning is compared; the reason after the colon is left open.
    EXPECT_EQ(invocation.messages[0].rfind("erreur d'écriture sur la sortie standard : ", 0), 0u)
        << invocation.messages[0];
}

// A copy of pelvanectl with one special bit. Each case changes just one id to 65534 and leaves the
// other at 0, so that setuid and setgid are each refused on their own account.
struct PrivilegeCase {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// Another user's rights would make the diagnosis judge the node for the wrong user.
TEST(PelvanectlTest, RefusesToRunSetuidOrSetgid) {
    // Only root may give a file to another user, and without a different owner or group the copy
    // would run with the caller's own ids.
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a program setuid to another user needs root";
    }
    const TemporaryFolder folder(std::filesystem::path(BINARY_DIR) / "setuid");
    struct statvfs volume {};
    ASSERT_EQ(statvfs(folder.path.c_str(), &volume), 0);
    // On a volume mounted nosuid the kernel ignores both bits, so the copy would start as an
    // ordinary program and there would be nothing to refuse.
    if ((volume.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << folder.path << " is mounted nosuid";
    }
    const PrivilegeCase cases[] = {
        {"setuid", S_ISUID | 0755, 65534, 0},
        {"setgid", S_ISGID | 0755, 0, 65534},
    };
    for (const PrivilegeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path copy = folder.path / "pelvanectl";
        std::filesystem::copy_file(PELVANECTL, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        // The owner is changed before the mode, because Linux clears the setuid and setgid bits of
        // an executable when its owner or group changes. In the other order the copy would have
        // lost the bit under test.
        ASSERT_EQ(chown(copy.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
        // --help is refused as well, so the refusal must come before the arguments are acted on.
        for (const char* argument : {"check", "--help"}) {
            const Streams run =
                RunApart({copy.string(), argument}, kRunLimit, Environment(Language::French));
            EXPECT_EQ(run.status, 77) << run.err;
            EXPECT_EQ(run.out, "");
            // The environment asks for French, yet the refusal is expected in English. The raw
            // stream is compared here, prefix and line end included, because the copy is run
            // directly and not through Pelvanectl().
            EXPECT_EQ(run.err, "pelvanectl: refusing to run setuid or setgid\n");
        }
    }
}

// A process that holds a file on a file system that stopped answering (a hung network mount)
// must not hang the search for the module's holders: the search reads the names of open
// files and never reaches their file systems.
TEST(PelvanectlTest, AFileOnAStuckFileSystemDoesNotHangTheDiagnosis) {
    if (std::string(STUCK_FS).empty()) {
        GTEST_SKIP() << "stuck-fs was not built (libfuse3-dev is missing)";
    }
    StuckFileSystem stuck(STUCK_FS);
    if (!stuck.Usable()) {
        GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
    ASSERT_TRUE(stuck.Start()) << stuck.Problem();
    // Makes sure that a stat really hangs there. If the file system still answered, the runs below
    // would pass without having shown anything.
    ASSERT_TRUE(stuck.HangsAStat()) << "the file system still answers";
    // Both check and a refused set lead to the search for holders, so each of them could hang.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"check"}, std::vector<std::string>{"set", "1"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        // The limit ends the test, not pelvanectl: only aborting the connection wakes it.
        const Invocation invocation =
            Pelvanectl({}, arguments, Language::English, HeldBy(Holder::Visible), 20s);
        // Looked at first, because a run stopped at its limit would also fail the checks that
        // follow, and this message names the cause.
        EXPECT_FALSE(invocation.run.timedOut) << "pelvanectl hung";
        EXPECT_EQ(invocation.run.status, 3) << invocation.Both();
        // The holder must still be found and named: a search that gave up at the stuck process
        // would not hang either, but would lose the module's real holder.
        ASSERT_EQ(invocation.messages.size(), 1u) << invocation.Both();
        EXPECT_TRUE(std::regex_match(
            invocation.messages[0],
            std::regex(R"(the module \(bus 1, address 2\) is in use by another program: )"
                       R"(module-holder \(process \d+\))")))
            << invocation.messages[0];
    }
}

}  // namespace
}  // namespace pelvane::cli_test
