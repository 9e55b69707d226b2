// Pointing the driver at one module by its place on the bus (PELVANE_MODULE): which instances
// are offered and which may be opened, on a simulated host whose devices sit at set places.
#include "driver_fixture.h"

#include <cstdlib>
#include <optional>

namespace pelvane::driver {
namespace {

std::string PathOf(const std::string& name) {
    return "\\\\?\\" + name + "#{325ddf96-938c-11d3-9e34-0080c82727f4}";
}

// Sets PELVANE_MODULE (or unsets it) for one scope and puts back what was there.
class ModulePlace {
public:
    explicit ModulePlace(const std::optional<std::string>& place) {
        if (const char* before = std::getenv("PELVANE_MODULE")) {
            before_ = before;
        }
        if (place) {
            setenv("PELVANE_MODULE", place->c_str(), 1);
        } else {
            unsetenv("PELVANE_MODULE");
        }
    }
    ~ModulePlace() {
        if (before_) {
            setenv("PELVANE_MODULE", before_->c_str(), 1);
        } else {
            unsetenv("PELVANE_MODULE");
        }
    }
    ModulePlace(const ModulePlace&) = delete;
    ModulePlace& operator=(const ModulePlace&) = delete;

private:
    std::optional<std::string> before_;
};

// Three devices: the fixture's module at 1-1, another at 3-1.4 behind a hub, a foreign device
// at 1-3.
class PlaceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        second_ = host_->AddDevice("second", ModuleDescriptors());
        ASSERT_NE(second_, nullptr);
        second_->SetPlace("3-1.4");
        ASSERT_NE(host_->AddDevice("other", OtherDeviceDescriptors()), nullptr);
    }

    std::shared_ptr<SimulatedDevice> second_;
};

TEST_F(PlaceTest, TheSimulatedHostGivesPlacesWhilePlugged) {
    EXPECT_EQ(host_->Place("sim-module"), "1-1");
    EXPECT_EQ(host_->Place("second"), "3-1.4");
    EXPECT_EQ(host_->Place("other"), "1-3");
    EXPECT_EQ(host_->Place("absent"), "");
    second_->Unplug();
    EXPECT_EQ(host_->Place("second"), "");
    second_->Replug();
    EXPECT_EQ(host_->Place("second"), "3-1.4");
}

struct FilterCase {
    std::optional<std::string> place;
    std::vector<std::string> offered;
};

TEST_F(PlaceTest, OnlyTheDeviceAtTheNamedPlaceIsOffered) {
    const FilterCase cases[] = {
        {std::nullopt, {"sim-module", "second", "other"}},
        {"", {"sim-module", "second", "other"}},
        {"1-1", {"sim-module"}},
        {"3-1.4", {"second"}},
        {"1-3", {"other"}},
        // A place is matched whole: neither its hub's place nor a longer one is the same.
        {"3-1", {}},
        {"3-1.4.2", {}},
        {"1-1 ", {}},
        {"9-9", {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.place.value_or("(unset)"));
        ModulePlace place(c.place);
        std::vector<std::string> expected;
        for (const std::string& name : c.offered) {
            expected.push_back(PathOf(name));
        }
        EXPECT_EQ(DevicePaths(), expected);
    }
}

TEST_F(PlaceTest, ADeviceOutsideThePlaceCannotBeOpenedByItsPath) {
    ModulePlace place(std::string("3-1.4"));
    EXPECT_EQ(OpenPath(PathOf("sim-module")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(module_->Opens(), 0u);

    HANDLE handle = OpenPath(PathOf("second"));
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(second_->Opens(), 1u);
    Close(handle);
}

TEST_F(PlaceTest, TheFilterFollowsThePlaceNotTheDevice) {
    ModulePlace place(std::string("3-1.4"));
    second_->Unplug();
    EXPECT_TRUE(DevicePaths().empty());
    // Another device plugged into that port is the one offered there.
    module_->SetPlace("3-1.4");
    EXPECT_EQ(DevicePaths(), std::vector<std::string>{PathOf("sim-module")});
}

}  // namespace
}  // namespace pelvane::driver
