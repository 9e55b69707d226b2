// OpenPelvane and ClosePelvane: the search over the driver's instances, what each failure
// leaves open, and what further calls do.
#include "device_list.h"
#include "link_fixture.h"

#include <cstdio>
#include <functional>
#include <numeric>
#include <ostream>

namespace pelvane::link::testing {
namespace {

using winapi::testing::EnumerationLog;

std::vector<DWORD> Indexes(DWORD first, DWORD count) {
    std::vector<DWORD> indexes(count);
    std::iota(indexes.begin(), indexes.end(), first);
    return indexes;
}

std::string Numbered(const char* stem, int number) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s-%03d", stem, number);
    return name;
}

using Search = LinkTest;

TEST_F(Search, NoInstancesEndsAfterOneAttempt) {
    EXPECT_FALSE(OpenPelvane());

    EXPECT_EQ(EnumerationLog(), std::vector<DWORD>{0});
    EXPECT_EQ(winapi::testing::CountOpen().total(), 0u);
}

TEST_F(Search, NoDeviceListEndsBeforeAnyInstanceIsOpened) {
    AddModule();
    winapi::testing::FailNextGetClassDevs();

    EXPECT_FALSE(OpenPelvane());

    EXPECT_TRUE(EnumerationLog().empty());
    EXPECT_FALSE(ModuleDevice.IsOpen());
}

TEST_F(Search, FindsTheModuleConfiguresItAndBindsBothPipes) {
    auto module = AddModule();

    ASSERT_TRUE(OpenPelvane());

    EXPECT_TRUE(ModuleDevice.IsOpen());
    EXPECT_TRUE(ReplyPipe.IsOpen());
    EXPECT_TRUE(CommandPipe.IsOpen());
    EXPECT_EQ(OpenFiles(), 3u);
    // The device list was released before the search returned.
    EXPECT_EQ(winapi::testing::CountOpen().deviceInfoSets, 0u);
    EXPECT_EQ(module->ConfigurationsSet(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(module->InterfacesSelected(), (std::vector<driver::InterfaceSelection>{{0, 0}}));
    EXPECT_TRUE(SendPelvane(0));
}

// Each case puts at index 0 a device that is not the module, and the module at index 1: the
// first is closed again untouched, and the pipes are bound to the module.
struct NotTheModule {
    const char* name;
    std::function<std::shared_ptr<SimulatedDevice>(SimulatedHost&)> add;
};

void PrintTo(const NotTheModule& device, std::ostream* out) {
    *out << device.name;
}

class SkipsWhatIsNotTheModule : public LinkTest,
                                public ::testing::WithParamInterface<NotTheModule> {};

TEST_P(SkipsWhatIsNotTheModule, AndBindsThePipesToTheModuleBehindIt) {
    auto other = GetParam().add(*host_);
    ASSERT_TRUE(other);
    auto module = AddModule();

    ASSERT_TRUE(OpenPelvane());

    EXPECT_FALSE(other->IsOpen());
    EXPECT_TRUE(other->ConfigurationsSet().empty());
    EXPECT_STREQ(ModuleDevice.OpenedPath(), PathOf("module").c_str());
    EXPECT_EQ(EnumerationLog(), (std::vector<DWORD>{0, 1, 1, 1}));
    EXPECT_TRUE(SendPelvane(0xF));
    EXPECT_EQ(module->Written().size(), 1u);
    EXPECT_EQ(other->WritesSubmitted(), 0u);
}

// The first ten bytes of a device descriptor of 0C70:1234: the vendor is the module's, and the
// product's bytes are missing.
driver::DeviceDescriptors TruncatedDescriptorOfAnotherProduct() {
    driver::DeviceShape shape;
    shape.vendor = ModuleVendorId;
    shape.product = 0x1234;
    driver::DeviceDescriptors descriptors = driver::BuildDescriptors(shape);
    descriptors.device.resize(10);
    return descriptors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipsWhatIsNotTheModule,
    ::testing::Values(NotTheModule{"OtherIds",
                                   [](SimulatedHost& host) {
                                       return host.AddDevice("other",
                                                             driver::OtherDeviceDescriptors());
                                   }},
                      NotTheModule{"DescriptorQueryFails",
                                   [](SimulatedHost& host) {
                                       auto device =
                                           host.AddDevice("other", driver::ModuleDescriptors());
                                       device->FailControl(driver::ControlOperation::Descriptor,
                                                           ERROR_GEN_FAILURE);
                                       return device;
                                   }},
                      NotTheModule{"TenByteDescriptorOfAnotherProduct",
                                   [](SimulatedHost& host) {
                                       return host.AddDevice("other",
                                                             TruncatedDescriptorOfAnotherProduct());
                                   }}),
    [](const ::testing::TestParamInfo<NotTheModule>& param) { return param.param.name; });

TEST_F(Search, GivesUpAfterTheHundredAndTwentySeventhInstance) {
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(AddOther(Numbered("other", i)));
    }

    EXPECT_FALSE(OpenPelvane());

    EXPECT_EQ(EnumerationLog(), Indexes(0, 127));
    EXPECT_EQ(winapi::testing::CountOpen().total(), 0u);
    EXPECT_EQ(driver::testing::CountOpenInstances(), 0u);
}

TEST_F(Search, NeverLooksAtIndex127) {
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(AddOther(Numbered("other", i)));
    }
    auto module = AddModule();

    EXPECT_FALSE(OpenPelvane());

    EXPECT_EQ(EnumerationLog(), Indexes(0, 127));
    EXPECT_EQ(module->Opens(), 0u);
}

TEST_F(Search, FailedConfigurationLeavesOnlyTheDeviceOpen) {
    auto module = AddModule();
    module->FailControl(driver::ControlOperation::Configuration, ERROR_GEN_FAILURE);

    EXPECT_FALSE(OpenPelvane());

    EXPECT_TRUE(ModuleDevice.IsOpen());
    EXPECT_FALSE(ReplyPipe.IsOpen());
    EXPECT_FALSE(CommandPipe.IsOpen());
    EXPECT_EQ(OpenFiles(), 1u);
    EXPECT_EQ(winapi::testing::CountOpen().deviceInfoSets, 0u);
}

// Each case offers a module without one of the two endpoints, so that binding a pipe to it
// fails; what was opened before the failure stays open, and nothing can be sent.
struct BindFailure {
    const char* name;
    std::uint8_t present;  // the one endpoint the module has
    bool commandOpen;
    std::size_t files;
};

void PrintTo(const BindFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class FailedBind : public LinkTest, public ::testing::WithParamInterface<BindFailure> {};

TEST_P(FailedBind, LeavesWhatWasOpenedBeforeIt) {
    AddModuleWithEndpoints({GetParam().present});

    EXPECT_FALSE(OpenPelvane());

    EXPECT_TRUE(ModuleDevice.IsOpen());
    EXPECT_TRUE(ReplyPipe.IsOpen());
    EXPECT_EQ(CommandPipe.IsOpen(), GetParam().commandOpen);
    EXPECT_EQ(OpenFiles(), GetParam().files);
    EXPECT_FALSE(SendPelvane(0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedBind,
    ::testing::Values(
        // The reply pipe is bound first: the device and the unbound pipe stay open.
        BindFailure{"ReplyBindLeavesTheDeviceAndTheUnboundPipeOpen", CommandEndpoint, false, 2},
        BindFailure{"CommandBindLeavesAllThreeOpen", ReplyEndpoint, true, 3}),
    [](const ::testing::TestParamInfo<BindFailure>& param) { return param.param.name; });

TEST_F(Search, DriverVersionOtherThan0141IsRefused) {
    for (std::uint16_t version : {std::uint16_t{0x0140}, std::uint16_t{0x0142}}) {
        SCOPED_TRACE(version);
        AddModule(Numbered("module", version));
        driver::testing::SetInterfaceVersion(version);

        EXPECT_FALSE(OpenPelvane());

        EXPECT_FALSE(ModuleDevice.IsOpen());
        EXPECT_EQ(winapi::testing::CountOpen().total(), 0u);
    }
}

TEST_F(Search, SecondOpenAfterSuccessRepeatsTheRequestsOnTheSameHandles) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    winapi::testing::ClearEnumerationLog();

    EXPECT_TRUE(OpenPelvane());

    // Every object was open already: the device's path was only looked up in the new list, at
    // index 0, and nothing new was opened.
    EXPECT_EQ(EnumerationLog(), std::vector<DWORD>{0});
    EXPECT_EQ(OpenFiles(), 3u);
    EXPECT_EQ(module->ConfigurationsSet(), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_TRUE(SendPelvane(0x3));
}

TEST_F(Search, SecondOpenBindsThePipesToTheInstanceTheDeviceStillHolds) {
    auto first = AddOther("first");
    auto second = AddOther("second");
    auto module = AddModule();
    module->FailControl(driver::ControlOperation::Configuration, ERROR_GEN_FAILURE);
    ASSERT_FALSE(OpenPelvane());
    ASSERT_STREQ(ModuleDevice.OpenedPath(), PathOf("module").c_str());
    module->FailControl(driver::ControlOperation::Configuration, ERROR_SUCCESS);
    // The device held moves from index 2 to index 1; neither index 0, where the new search
    // finds it, nor index 2, where it was opened, is its instance now.
    first->Unplug();
    auto newcomer = AddOther("newcomer");

    ASSERT_TRUE(OpenPelvane());

    for (const auto& other : {first, second, newcomer}) {
        EXPECT_FALSE(other->IsOpen());
        EXPECT_EQ(other->WritesSubmitted(), 0u);
    }
    EXPECT_EQ(newcomer->Opens(), 0u);
    EXPECT_TRUE(SendPelvane(0x5));
    EXPECT_EQ(module->Written().size(), 1u);
}

TEST_F(Search, SecondOpenBindsAgainAPipeLeftOpenButUnbound) {
    AddModule();
    ASSERT_TRUE(OpenPelvane());
    // As a first search leaves it when the reply pipe's bind fails: the device configured, the
    // reply pipe open but bound to nothing, the command pipe closed.
    {
        DeviceList list;
        ASSERT_NE(ReplyPipe.BindEndpoint(0, 0x83, list.get(), &ModuleInterfaceClass),
                  StatusSuccess);
    }
    CommandPipe.CloseDevice();
    ASSERT_FALSE(SendPelvane(0x0));

    ASSERT_TRUE(OpenPelvane());

    EXPECT_EQ(OpenFiles(), 3u);
    EXPECT_TRUE(SendPelvane(0x6));
}

TEST_F(Search, FurtherOpensAfterFailuresCompleteTheBinding) {
    auto module = AddModule();
    module->FailControl(driver::ControlOperation::Configuration, ERROR_GEN_FAILURE);
    ASSERT_FALSE(OpenPelvane());
    module->FailControl(driver::ControlOperation::Configuration, ERROR_SUCCESS);

    // The device is open already, so the next path opened is the reply pipe's.
    winapi::testing::FailNextCreateFile(1);
    EXPECT_FALSE(OpenPelvane());
    EXPECT_TRUE(ModuleDevice.IsOpen());
    EXPECT_FALSE(ReplyPipe.IsOpen());
    EXPECT_FALSE(CommandPipe.IsOpen());
    EXPECT_EQ(OpenFiles(), 1u);

    EXPECT_TRUE(OpenPelvane());
    EXPECT_EQ(OpenFiles(), 3u);
    EXPECT_TRUE(SendPelvane(0x1));
    EXPECT_EQ(module->Written().size(), 1u);
}

TEST_F(Search, CloseAnyNumberOfTimesAndOpenAgain) {
    auto module = AddModule();
    ClosePelvane();
    ASSERT_TRUE(OpenPelvane());

    ClosePelvane();
    EXPECT_EQ(winapi::testing::CountOpen().total(), 0u);
    ClosePelvane();
    EXPECT_FALSE(ModuleDevice.IsOpen());

    winapi::testing::ClearEnumerationLog();
    ASSERT_TRUE(OpenPelvane());
    EXPECT_EQ(EnumerationLog(), (std::vector<DWORD>{0, 0, 0}));
    EXPECT_EQ(module->ConfigurationsSet().size(), 2u);
    EXPECT_TRUE(SendPelvane(0x2));
}

}  // namespace
}  // namespace pelvane::link::testing
