// The shared library as the program loads it: loading opens nothing, and unloading closes
// whatever the library still holds. Its exports are checked by link.ExportedSymbols.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <pelvane/winapi_testing.h>

#include <memory>

#include "driver_testing.h"
#include "simulated_host.h"

namespace pelvane::link::testing {
namespace {

using winapi::testing::CountOpen;
using winapi::testing::OpenCounts;

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_shared<driver::SimulatedHost>();
        driver::testing::InstallHost(host_);
        library_ = dlopen(DLLPELVANE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (library_ != nullptr) {
            dlclose(library_);
        }
        EXPECT_EQ(CountOpen(), OpenCounts{});
        driver::testing::ResetDriver();
    }

    // Unloads now; the library is gone afterwards, as at the end of a process.
    void Unload() {
        ASSERT_EQ(dlclose(library_), 0) << dlerror();
        library_ = nullptr;
        ASSERT_EQ(dlopen(DLLPELVANE_PATH, RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    }

    std::shared_ptr<driver::SimulatedHost> host_;
    void* library_ = nullptr;
};

TEST_F(LoadedLibrary, LoadingOpensNothing) {
    EXPECT_EQ(CountOpen(), OpenCounts{});
}

TEST_F(LoadedLibrary, UnloadClosesEverythingStillOpen) {
    auto module = host_->AddDevice("module", driver::ModuleDescriptors());
    auto open = reinterpret_cast<bool (*)()>(dlsym(library_, "OpenPelvane"));
    auto send = reinterpret_cast<bool (*)(std::uint8_t)>(dlsym(library_, "SendPelvane"));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(open());
    ASSERT_TRUE(send(0x5));
    EXPECT_EQ(CountOpen().files, 3u);
    EXPECT_EQ(CountOpen().events, 3u);

    Unload();

    EXPECT_EQ(CountOpen(), OpenCounts{});
    EXPECT_FALSE(module->IsOpen());
    EXPECT_EQ(driver::testing::CountOpenInstances(), 0u);
}

TEST_F(LoadedLibrary, ClosedLibraryUnloadsCleanlyAndReloadsClosed) {
    host_->AddDevice("module", driver::ModuleDescriptors());
    auto open = reinterpret_cast<bool (*)()>(dlsym(library_, "OpenPelvane"));
    auto close = reinterpret_cast<void (*)()>(dlsym(library_, "ClosePelvane"));
    ASSERT_TRUE(open());
    close();
    EXPECT_EQ(CountOpen(), OpenCounts{});
    Unload();

    library_ = dlopen(DLLPELVANE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    EXPECT_EQ(CountOpen(), OpenCounts{});
    auto send = reinterpret_cast<bool (*)(std::uint8_t)>(dlsym(library_, "SendPelvane"));
    // Freshly loaded: nothing open, so the send fails at once.
    EXPECT_FALSE(send(0x1));
}

}  // namespace
}  // namespace pelvane::link::testing
