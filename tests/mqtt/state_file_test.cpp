// The state file that restore = last reads at start and replaces at each confirmed change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "state_file.h"

namespace pelvane::mqtt {
namespace {

// Checks LoadMask and SaveMask on real files in a directory that is made for each test and removed
// after it. One test writes the texts itself and only loads them; the other saves, loads back and
// looks at what lies in the directory. Failures are explained through the why argument.
class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "state.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(StateFileTest, ReadsOnlyAMaskFrom0To15) {
    // A mask of -1 marks content that must be refused. The final newline is optional, but a second
    // line is an error.
    const std::pair<const char*, int> cases[] = {
        {"7\n", 7}, {"0", 0}, {"15\n", 15}, {"16\n", -1}, {"", -1}, {"x\n", -1}, {"7\n7\n", -1},
    };
    for (const auto& [text, mask] : cases) {
        SCOPED_TRACE(text);
        const std::string path = dir_ + "/desk.state";
        std::ofstream(path) << text;
        std::string why;
        const std::optional<std::uint8_t> read = LoadMask(path, why);
        if (mask < 0) {
            EXPECT_FALSE(read);
            EXPECT_FALSE(why.empty());
        } else {
            EXPECT_EQ(read, mask);
            EXPECT_TRUE(why.empty()) << why;
        }
    }
    std::string why;
    EXPECT_FALSE(LoadMask(dir_ + "/none.state", why));
    EXPECT_TRUE(why.empty()) << "a missing file is no error: " << why;
}

TEST_F(StateFileTest, ReplacesTheFileAndLeavesNothingBeside) {
    const std::string path = dir_ + "/desk.state";
    std::string why;
    ASSERT_TRUE(SaveMask(path, 9, why)) << why;
    ASSERT_TRUE(SaveMask(path, 12, why)) << why;
    EXPECT_EQ(LoadMask(path, why), 12);
    // Counts every entry after two saves, so a leftover under any name shows up.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
    // SaveMask does not create a missing directory; it fails and names the path.
    EXPECT_FALSE(SaveMask(dir_ + "/missing/desk.state", 3, why));
    EXPECT_NE(why.find("missing/desk.state"), std::string::npos) << why;
}

}  // namespace
}  // namespace pelvane::mqtt
