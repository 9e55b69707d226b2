// pelvanectl's pieces without a module: outside text made printable, messages formatted, the
// command line read, and the holders of a node found in a /proc of the test's own making.
#include "arguments.h"
#include "diagnosis.h"
#include "text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pelvane::cli {
namespace {

// Calls pelvanectl's helpers directly and compares their results with tables of cases, from
// printable text to the search for a node's holders. Each loop names its case with SCOPED_TRACE,
// since a failing line inside it would not say which entry was wrong. The FakeProc tests first
// build a process tree in a temporary folder, then hand its paths to FindHolders and ProgramOf, so
// the result does not depend on the programs running on the machine. The table below expects two
// results for the same bytes, because Printable depends on the terminal's character set.
struct PrintableCase {
    const char* name;
    // A std::string, not a C string, because the "nul" case has a zero byte inside:
    // std::string("a\0b", 3) keeps all three bytes.
    std::string text;
    std::string utf8;   // shown on a UTF-8 terminal
    std::string other;  // shown on a terminal of another character set
};

TEST(PrintableTest, ControlsAndInvalidUtf8BecomeQuestionMarks) {
    // A refused byte gives one question mark, so the cut sequence E2 82 gives two. The exception
    // is a well-formed C1 control on a UTF-8 terminal: C2 9B is one character there and gives one
    // mark, but two elsewhere. Some literals are split after a hex escape because the escape would
    // otherwise swallow the hex digits that follow, as in "\x9b" "31m".
    const PrintableCase cases[] = {
        {"plain", "module-holder", "module-holder", "module-holder"},
        {"empty", "", "", ""},
        {"escape", "a\x1b[31mb", "a?[31mb", "a?[31mb"},
        {"carriage return", "evil\rready", "evil?ready", "evil?ready"},
        {"line feed", "a\nb", "a?b", "a?b"},
        {"tab and bell", "a\tb\a", "a?b?", "a?b?"},
        {"nul", std::string("a\0b", 3), "a?b", "a?b"},
        {"delete",
         "a\x7f"
         "b",
         "a?b", "a?b"},
        {"C1 CSI as UTF-8",
         "a\xc2\x9b"
         "31m",
         "a?31m", "a??31m"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", "??", "????"},
        {"after C1: no-break space stays", "\xc2\xa0", "\xc2\xa0", "??"},
        {"accented letters stay", "pr\xc3\xaat", "pr\xc3\xaat", "pr??t"},
        {"euro sign", "\xe2\x82\xac", "\xe2\x82\xac", "???"},
        {"four bytes", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c", "????"},
        {"lone CSI byte",
         "a\x9b"
         "b",
         "a?b", "a?b"},
        {"lone continuation", "\x80", "?", "?"},
        {"cut sequence at the end", "a\xe2\x82", "a??", "a??"},
        {"cut sequence before ASCII",
         "\xe2\x82"
         "a",
         "??a", "??a"},
        {"overlong slash", "\xc0\xaf", "??", "??"},
        {"overlong escape", "\xc0\x9b", "??", "??"},
        {"surrogate", "\xed\xa0\x80", "???", "???"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????", "????"},
        {"lead byte F5", "\xf5\x80\x80\x80", "????", "????"},
    };
    for (const PrintableCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Printable(c.text, true), c.utf8);
        EXPECT_EQ(Printable(c.text, false), c.other);
    }
}

// Lengths around the size of the first buffer: nothing lost, nothing added.
TEST(FormatTest, KeepsEveryCharacterWhateverTheLength) {
    for (std::size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 511u, 512u, 4000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        if (length > 0) {
            text.back() = 'z';  // a lost last character shows
        }
        EXPECT_EQ(Format("%s", text.c_str()), text);
        // The brackets add two characters, so this line meets the sizes near 256 from other
        // lengths: 254 gives 256 and 255 gives 257.
        EXPECT_EQ(Format("[%s]", text.c_str()), "[" + text + "]");
    }
}

struct ParseCase {
    std::vector<std::string> words;
    Command command;
    // Bit n-1 stands for output n, so `set -- 4` expects 1 << 3 = 8, while `mask 6` expects the 6
    // as given.
    std::uint8_t mask;
    bool verbose;
};

TEST(ParseArgumentsTest, OptionsEndAtTheDoubleDash) {
    // Options count after the operands too, until a double dash. "-0" is read as a number and
    // gives mask 0, not an unknown option. --version wins over the unknown option that follows it,
    // so that word must not turn the result into an error.
    const ParseCase cases[] = {
        {{"--", "mask", "5"}, Command::Mask, 5, false},
        {{"-v", "--", "set", "1"}, Command::Set, 1, true},
        {{"set", "--", "4"}, Command::Set, 8, false},
        {{"mask", "6", "-v"}, Command::Mask, 6, true},
        {{"mask", "-0"}, Command::Mask, 0, false},
        {{"check", "--help"}, Command::Help, 0, false},
        {{"--version", "--frobnicate"}, Command::Version, 0, false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Parsed parsed = ParseArguments(c.words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.request.command, c.command);
        EXPECT_EQ(parsed.request.mask, c.mask);
        EXPECT_EQ(parsed.request.verbose, c.verbose);
    }
}

struct PlaceCase {
    const char* text;
    bool place;
};

// Places as sysfs names the devices' directories; what it never writes is refused before the
// library or a script sees it.
TEST(IsPlaceTest, OnlyWhatSysfsWrites) {
    // The whole text must match, so a trailing space, line feed or path is refused. The limits
    // show in pairs: bus 255 passes and 1000 does not, seven ports pass and eight do not, and a
    // leading zero is refused on either side of the dash.
    const PlaceCase cases[] = {
        {"1-2", true},
        {"3-1.4", true},
        {"12-3.10.2", true},
        {"255-1.2.3.4.5.6.7", true},
        {"1-1.2.3.4.5.6.7.8", false},  // deeper than USB allows
        {"", false},
        {"1", false},
        {"1-", false},
        {"-1", false},
        {"1-2.", false},
        {"1-.2", false},
        {"1--2", false},
        {"01-2", false},
        {"1-02", false},
        {"1000-1", false},
        {"1-2:1.0", false},  // an interface, not a device
        {"usb1", false},
        {"1-2 ", false},
        {" 1-2", false},
        {"1-2\n", false},
        {"1-2/../3-1", false},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsPlace(c.text), c.place);
    }
}

TEST(ParseArgumentsTest, ModuleTakesThePlaceThatFollowsOrIsJoined) {
    const struct {
        std::vector<std::string> words;
        Command command;
        // Expected empty when no --module is given; when it is given twice, the last one counts.
        const char* place;
    } cases[] = {
        {{"--module", "1-2", "set", "1"}, Command::Set, "1-2"},
        {{"set", "1", "--module=3-1.4"}, Command::Set, "3-1.4"},
        {{"list", "--module", "1-1"}, Command::List, "1-1"},
        {{"check"}, Command::Check, ""},
        {{"--module", "1-1", "--module", "1-2", "list"}, Command::List, "1-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Parsed parsed = ParseArguments(c.words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.request.command, c.command);
        EXPECT_EQ(parsed.request.place, c.place);
    }
}

struct RefusedCase {
    std::vector<std::string> words;
    const char* error;
};

TEST(ParseArgumentsTest, WordsAfterTheDoubleDashAndNegativeNumbersAreOperands) {
    // A dash followed by a digit makes a number, any other word starting with a dash is an option,
    // and a lone dash is an operand. "-0x1" is a number to mask, hence out of range, but set takes
    // decimal digits only and calls it no output number. The twenty-digit value does not fit 64
    // bits and must still be reported as out of range, not as unreadable.
    const RefusedCase cases[] = {
        {{"--", "--help"}, "unknown command: --help"},
        {{"--", "-v", "set"}, "unknown command: -v"},
        {{"set", "--", "-v"}, "not an output number: -v"},
        {{"--"}, "no command given"},
        {{"mask", "-1"}, "mask out of range: -1 (0 to 15)"},
        {{"mask", "-0x1"}, "mask out of range: -0x1 (0 to 15)"},
        {{"mask", "-99999999999999999999"}, "mask out of range: -99999999999999999999 (0 to 15)"},
        {{"mask", "-x"}, "unknown option: -x"},
        {{"mask", "--1"}, "unknown option: --1"},
        {{"mask", "-"}, "not a number: -"},
        {{"mask", "-1x"}, "not a number: -1x"},
        {{"set", "-1"}, "no such output: -1 (outputs are 1 to 4)"},
        {{"set", "-0"}, "no such output: -0 (outputs are 1 to 4)"},
        {{"set", "-0x1"}, "not an output number: -0x1"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Parsed parsed = ParseArguments(c.words);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error, c.error);
    }
}

// A /proc of the test's own: processes with open files as links, as the kernel shows them.
class FakeProc : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's tree. What an earlier run with the same id left is removed first, because
        // create_symlink throws when the link exists already.
        root_ = std::filesystem::temp_directory_path() /
                ("pelvanectl-proc-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "dev");
        node_ = (root_ / "dev" / "002").string();
        std::ofstream(node_).put('\0');
    }
    // remove_all deletes the links themselves without following them, so targets such as /dev/null
    // are untouched.
    void TearDown() override { std::filesystem::remove_all(root_); }

    // May be called again for the same pid: create_directories accepts folders that exist, which
    // lets OpenFile add several files to one process.
    std::filesystem::path Process(int pid) {
        const std::filesystem::path process = root_ / "proc" / std::to_string(pid);
        std::filesystem::create_directories(process / "fd");
        return process;
    }
    void OpenFile(int pid, int fd, const std::string& target) {
        std::filesystem::create_symlink(target, Process(pid) / "fd" / std::to_string(fd));
    }
    static void Write(const std::filesystem::path& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }
    // The default `self` is process 1, which FindHolders must leave out of its result; a test that
    // wants to see that gives process 1 the node.
    std::vector<Holder> Holders(pid_t self = 1) {
        return FindHolders((root_ / "proc").string(), node_, self);
    }

    std::filesystem::path root_;
    std::string node_;
};

TEST_F(FakeProc, HoldersAreTheProcessesWithTheNodeOpenByPid) {
    OpenFile(300, 0, "/dev/null");
    OpenFile(300, 7, node_);
    OpenFile(300, 8, node_);  // counted once
    OpenFile(42, 3, "socket:[1234]");
    OpenFile(42, 4, node_);
    OpenFile(50, 3, node_ + " (deleted)");  // another file that stood at that path
    OpenFile(51, 3, node_ + "0");
    OpenFile(52, 3, "anon_inode:[eventfd]");
    OpenFile(1, 5, node_);  // this process
    std::filesystem::create_symlink("/usr/bin/holder", Process(42) / "exe");
    std::filesystem::create_symlink("/opt/long/a-program-with-a-long-name", Process(300) / "exe");
    Write(Process(43) / "comm", "not-a-process\n");
    // "self" is no process number; if it were counted, its link to the node would add a third
    // holder.
    std::filesystem::create_directories(root_ / "proc" / "self" / "fd");
    std::filesystem::create_symlink(node_, root_ / "proc" / "self" / "fd" / "3");

    const std::vector<Holder> holders = Holders();
    ASSERT_EQ(holders.size(), 2u);
    // The order is by number: 42 comes first although it was created after 300, and although "300"
    // sorts before "42" as text.
    EXPECT_EQ(holders[0].pid, 42);
    EXPECT_EQ(holders[0].program, "holder");
    EXPECT_EQ(holders[1].pid, 300);
    EXPECT_EQ(holders[1].program, "a-program-with-a-long-name");
}

// The links are read, never followed: a target that does not exist, or that would take a
// stat() into a file system that stopped answering, is judged by its name alone.
TEST_F(FakeProc, FilesOutsideDevAreJudgedByTheirNameOnly) {
    OpenFile(10, 3, "/nonexistent/mount/file");
    OpenFile(11, 3, "/dev/nonexistent");
    OpenFile(12, 3, node_);
    const std::vector<Holder> holders = Holders();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 12);
}

// The node through a link: the open file shows the kernel's name for it, not the path asked.
TEST_F(FakeProc, TheNodeIsKnownByItsOwnNameThroughALink) {
    const std::string link = (root_ / "dev" / "module").string();
    std::filesystem::create_symlink(node_, link);
    OpenFile(20, 3, node_);
    const std::vector<Holder> holders = FindHolders((root_ / "proc").string(), link, 1);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 20);
}

struct ProgramCase {
    const char* name;
    const char* exe;  // nullptr: no link (another user's process, a kernel thread)
    // Arguments are separated by zero bytes, so each value is built with an explicit length that
    // covers them.
    std::string cmdline;
    const char* comm;
    const char* program;
};

TEST_F(FakeProc, TheProgramIsNamedInFullWhereTheSystemShowsIt) {
    // The sources are tried from the fullest to the shortest: the exe link, the command line's
    // first word, then comm, which the kernel cuts to 15 characters. The rewritten title must stay
    // whole, since keeping only what follows its last slash would leave "a queue". The comm
    // "kworker/0:1" also keeps its slash and loses only the line feed.
    const ProgramCase cases[] = {
        {"its file", "/usr/lib/x/a-daemon-with-a-long-name", std::string("x\0", 2),
         "a-daemon-with-a", "a-daemon-with-a-long-name"},
        {"its file, replaced since", "/usr/bin/holder (deleted)", "", "holder", "holder"},
        {"first word started with", nullptr, std::string("/usr/bin/a-long-program-name\0-v\0", 32),
         "a-long-program-", "a-long-program-name"},
        {"first word, no folder", nullptr, std::string("holder\0--\0", 10), "holder", "holder"},
        {"first word rewritten by the program", nullptr, std::string("worker: /srv/a queue\0", 21),
         "worker", "worker: /srv/a queue"},
        {"kernel's name only", nullptr, "", "kworker/0:1\n", "kworker/0:1"},
        {"nothing readable", nullptr, "", nullptr, ""},
    };
    int pid = 100;
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pid for each case, from 101 on, so that no exe link or comm file of an earlier
        // case is found by a later one.
        const std::filesystem::path process = Process(++pid);
        if (c.exe != nullptr) {
            std::filesystem::create_symlink(c.exe, process / "exe");
        }
        Write(process / "cmdline", c.cmdline);
        if (c.comm != nullptr) {
            Write(process / "comm", c.comm);
        }
        EXPECT_EQ(ProgramOf(process.string()), c.program);
    }
}

}  // namespace
}  // namespace pelvane::cli
