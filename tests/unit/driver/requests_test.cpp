// The driver's four control requests through DeviceIoControl: what each gives back, and how
// each refuses a request it cannot serve.
#include "driver_fixture.h"

#include <algorithm>
#include <array>

namespace pelvane::driver {
namespace {

using RequestTest = DriverTest;

TEST_F(RequestTest, DriverInfoReportsTheVersionInTwelveBytes) {
    HANDLE device = Open();
    std::array<std::byte, 16> reply;
    reply.fill(std::byte{0xEE});
    const Outcome outcome = Control(device, kQueryDriverInfo, {}, reply.data(), 16);
    EXPECT_EQ(outcome.error, ERROR_SUCCESS);
    EXPECT_EQ(outcome.bytes, 12u);
    EXPECT_EQ(reply[0], std::byte{0x41});
    EXPECT_EQ(reply[1], std::byte{0x01});
    EXPECT_TRUE(std::all_of(reply.begin() + 2, reply.begin() + 12,
                            [](std::byte b) { return b == std::byte{0}; }));
    // Beyond the reply the caller's bytes are left alone.
    EXPECT_EQ(reply[12], std::byte{0xEE});
}

class VersionTest : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(VersionTest, DriverInfoReportsTheVersionTestsSet) {
    testing::SetInterfaceVersion(GetParam());
    HANDLE device = Open();
    std::array<std::byte, 12> reply{};
    ASSERT_EQ(Control(device, kQueryDriverInfo, {}, reply.data(), 12).error, ERROR_SUCCESS);
    EXPECT_EQ(std::to_integer<unsigned>(reply[0]) | std::to_integer<unsigned>(reply[1]) << 8,
              GetParam());
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionTest, ::testing::Values(0x0140, 0x0141, 0x0142));

TEST_F(RequestTest, ResetBringsTheDefaultVersionBack) {
    testing::SetInterfaceVersion(0x0142);
    testing::ResetDriver();
    testing::InstallHost(host_);
    HANDLE device = Open();
    std::array<std::byte, 12> reply{};
    ASSERT_EQ(Control(device, kQueryDriverInfo, {}, reply.data(), 12).error, ERROR_SUCCESS);
    EXPECT_EQ(reply[0], std::byte{0x41});
    EXPECT_EQ(reply[1], std::byte{0x01});
}

TEST_F(RequestTest, DeviceDescriptorFillsAsMuchAsTheBufferHolds) {
    HANDLE device = Open();
    const std::vector<std::byte> expected = ModuleDescriptors().device;
    for (DWORD size : {18u, 8u, 64u, 0u}) {
        SCOPED_TRACE(size);
        std::vector<std::byte> out(size);
        const Outcome outcome = Control(device, kQueryDescriptor, DescriptorQuery(0, 1),
                                        out.empty() ? nullptr : out.data(), size);
        ASSERT_EQ(outcome.error, ERROR_SUCCESS);
        const std::size_t placed = std::min<std::size_t>(size, expected.size());
        ASSERT_EQ(outcome.bytes, placed);
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + placed, out.begin()));
    }
}

TEST_F(RequestTest, ConfigurationDescriptorComesWhole) {
    HANDLE device = Open();
    const std::vector<std::byte> expected = ModuleDescriptors().configurations[0];
    std::vector<std::byte> out(255);
    const Outcome outcome = Control(device, kQueryDescriptor, DescriptorQuery(0, 2), out.data(),
                                    static_cast<DWORD>(out.size()));
    ASSERT_EQ(outcome.error, ERROR_SUCCESS);
    ASSERT_EQ(outcome.bytes, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
}

TEST_F(RequestTest, ApplyConfigurationSetsItThenSelectsEachInterface) {
    HANDLE device = Open();
    ASSERT_EQ(Configure(device).error, ERROR_SUCCESS);
    EXPECT_EQ(module_->ConfigurationsSet(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(module_->InterfacesSelected(), (std::vector<InterfaceSelection>{{0, 0}}));
}

TEST_F(RequestTest, BindTiesEachHandleToItsOwnEndpoint) {
    Pipes pipes = OpenPipes();
    // Each handle moves data only in its own endpoint's direction.
    std::array<std::byte, 8> frame{};
    EXPECT_EQ(Write(pipes.command, frame.data(), 8).error, ERROR_SUCCESS);
    EXPECT_EQ(Write(pipes.reply, frame.data(), 8).error, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(Read(pipes.reply, frame.data(), 8).error, ERROR_SUCCESS);
    EXPECT_EQ(Read(pipes.command, frame.data(), 8).error, ERROR_INVALID_FUNCTION);
    // The handle that configured is bound to nothing.
    EXPECT_EQ(Read(pipes.device, frame.data(), 8).error, ERROR_NOT_READY);
}

TEST_F(RequestTest, BindMadeAgainOnABoundHandleSucceeds) {
    Pipes pipes = OpenPipes();
    EXPECT_EQ(Bind(pipes.reply, 0x81).error, ERROR_SUCCESS);
    EXPECT_EQ(Bind(pipes.reply, 0x02).error, ERROR_SUCCESS);
    std::array<std::byte, 8> frame{};
    EXPECT_EQ(Write(pipes.reply, frame.data(), 8).error, ERROR_SUCCESS);
}

TEST_F(RequestTest, AFailedBindLeavesTheHandleUnbound) {
    Pipes pipes = OpenPipes();
    EXPECT_EQ(Bind(pipes.reply, 0x85).error, ERROR_NOT_FOUND);
    std::array<std::byte, 8> frame{};
    EXPECT_EQ(Read(pipes.reply, frame.data(), 8).error, ERROR_NOT_READY);
}

// A request the driver must refuse, and the code it refuses it with.
struct Refusal {
    const char* name;
    DWORD code;
    std::vector<std::byte> input;
    DWORD outputLength;
    bool configureFirst;
    DWORD error;
};

class RefusalTest : public DriverTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, FailsWithAClearCode) {
    const Refusal& refusal = GetParam();
    HANDLE device = Open();
    if (refusal.configureFirst) {
        ASSERT_EQ(Configure(device).error, ERROR_SUCCESS);
    }
    std::vector<std::byte> output(refusal.outputLength);
    const Outcome outcome = Control(device, refusal.code, refusal.input,
                                    output.empty() ? nullptr : output.data(), refusal.outputLength);
    EXPECT_EQ(outcome.error, refusal.error);
    EXPECT_EQ(outcome.bytes, 0u);
    // The handle still serves a good request afterwards.
    std::array<std::byte, 12> reply{};
    EXPECT_EQ(Control(device, kQueryDriverInfo, {}, reply.data(), 12).error, ERROR_SUCCESS);
}

std::vector<std::byte> Filled(std::size_t size) {
    return std::vector<std::byte>(size);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        Refusal{"UnknownCode", 0x80942000, {}, 12, false, ERROR_INVALID_FUNCTION},
        Refusal{"OtherDeviceType", 0x0022206C, {}, 12, false, ERROR_INVALID_FUNCTION},
        Refusal{"InfoWithInput", kQueryDriverInfo, Filled(1), 12, false, ERROR_INVALID_PARAMETER},
        Refusal{"InfoOutputTooSmall", kQueryDriverInfo, {}, 11, false, ERROR_INSUFFICIENT_BUFFER},
        Refusal{"QueryTooShort", kQueryDescriptor, Filled(7), 18, false, ERROR_INVALID_PARAMETER},
        Refusal{"QueryTooLong", kQueryDescriptor, Filled(9), 18, false, ERROR_INVALID_PARAMETER},
        Refusal{"QueryNoInput", kQueryDescriptor, {}, 18, false, ERROR_INVALID_PARAMETER},
        Refusal{"RecipientInterface", kQueryDescriptor, DescriptorQuery(1, 1), 18, false,
                ERROR_NOT_SUPPORTED},
        Refusal{"RecipientEndpoint", kQueryDescriptor, DescriptorQuery(2, 1), 18, false,
                ERROR_NOT_SUPPORTED},
        Refusal{"DescriptorTheDeviceLacks", kQueryDescriptor, DescriptorQuery(0, 2, 1), 18, false,
                ERROR_GEN_FAILURE},
        Refusal{"ConfigurationTooShort", kApplyConfiguration, Filled(259), 0, false,
                ERROR_INVALID_PARAMETER},
        Refusal{"ConfigurationTooLong", kApplyConfiguration, Filled(261), 0, false,
                ERROR_INVALID_PARAMETER},
        Refusal{"NoEntries", kApplyConfiguration, ConfigurationRecord(0, 0, {}), 0, false,
                ERROR_INVALID_PARAMETER},
        Refusal{"ThirtyThreeEntries", kApplyConfiguration, ConfigurationRecord(0, 33, {{}}), 0,
                false, ERROR_INVALID_PARAMETER},
        Refusal{"ZeroTransferSize", kApplyConfiguration, ConfigurationRecord(0, 1, {{0, 0, 0}}), 0,
                false, ERROR_INVALID_PARAMETER},
        Refusal{"IndexBeyondAByte", kApplyConfiguration, ConfigurationRecord(256, 1, {{}}), 0,
                false, ERROR_INVALID_PARAMETER},
        Refusal{"ConfigurationTheDeviceLacks", kApplyConfiguration, ConfigurationRecord(1, 1, {{}}),
                0, false, ERROR_INVALID_PARAMETER},
        Refusal{"InterfaceTheDeviceLacks", kApplyConfiguration,
                ConfigurationRecord(0, 1, {{1, 0, 8}}), 0, false, ERROR_NOT_FOUND},
        Refusal{"SettingTheDeviceLacks", kApplyConfiguration,
                ConfigurationRecord(0, 1, {{0, 1, 8}}), 0, false, ERROR_NOT_FOUND},
        Refusal{"BindNoInput", kBindEndpoint, {}, 0, true, ERROR_INVALID_PARAMETER},
        Refusal{"BindTwoBytes", kBindEndpoint, Bytes({0x81, 0}), 0, true, ERROR_INVALID_PARAMETER},
        Refusal{"BindBeforeConfiguration", kBindEndpoint, Bytes({0x81}), 0, false, ERROR_NOT_READY},
        Refusal{"BindUnknownEndpoint", kBindEndpoint, Bytes({0x83}), 0, true, ERROR_NOT_FOUND},
        Refusal{"BindOtherDirection", kBindEndpoint, Bytes({0x01}), 0, true, ERROR_NOT_FOUND},
        Refusal{"BindControlEndpoint", kBindEndpoint, Bytes({0x00}), 0, true, ERROR_NOT_FOUND}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return param.param.name; });

TEST_F(RequestTest, AFailedConfigurationLeavesNothingToBind) {
    HANDLE device = Open();
    ASSERT_EQ(Configure(device).error, ERROR_SUCCESS);
    EXPECT_EQ(Bind(Open(), 0x81).error, ERROR_SUCCESS);
    // A second request that fails leaves the device in a state the driver cannot vouch for.
    module_->FailControl(ControlOperation::Interface, ERROR_GEN_FAILURE);
    EXPECT_EQ(Configure(device).error, ERROR_GEN_FAILURE);
    EXPECT_EQ(Bind(Open(), 0x81).error, ERROR_NOT_READY);
    module_->FailControl(ControlOperation::Interface, ERROR_SUCCESS);
    EXPECT_EQ(Configure(device).error, ERROR_SUCCESS);
    EXPECT_EQ(Bind(Open(), 0x81).error, ERROR_SUCCESS);
}

TEST_F(RequestTest, HostFailuresReachTheCaller) {
    HANDLE device = Open();
    module_->FailControl(ControlOperation::Descriptor, ERROR_SEM_TIMEOUT);
    std::array<std::byte, 18> out{};
    EXPECT_EQ(Control(device, kQueryDescriptor, DescriptorQuery(0, 1), out.data(), 18).error,
              ERROR_SEM_TIMEOUT);
    module_->FailControl(ControlOperation::Configuration, ERROR_BUSY);
    EXPECT_EQ(Configure(device).error, ERROR_BUSY);
    EXPECT_TRUE(module_->InterfacesSelected().empty());
}

// An endpoint of an interface that the request did not select cannot be bound, even when the
// device's configuration has it.
TEST_F(RequestTest, BindNeedsTheEndpointsInterfaceInTheRequest) {
    DeviceDescriptors two = ModuleDescriptors();
    // A second interface (1) with a bulk endpoint 0x83, appended to the configuration.
    std::vector<std::byte>& configuration = two.configurations[0];
    const std::vector<std::byte> more =
        Bytes({9, 4, 1, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x83, 2, 64, 0, 0});
    configuration.insert(configuration.end(), more.begin(), more.end());
    configuration[2] = static_cast<std::byte>(configuration.size());
    configuration[4] = std::byte{2};
    ASSERT_NE(host_->AddDevice("two-interfaces", two), nullptr);

    HANDLE device = Open(1);
    ASSERT_EQ(Configure(device).error, ERROR_SUCCESS);
    EXPECT_EQ(Bind(device, 0x83).error, ERROR_NOT_FOUND);
    ASSERT_EQ(
        Control(device, kApplyConfiguration, ConfigurationRecord(0, 2, {{0, 0, 8}, {1, 0, 512}}))
            .error,
        ERROR_SUCCESS);
    EXPECT_EQ(Bind(device, 0x83).error, ERROR_SUCCESS);
    // The transfer limit is the one the request gave that interface.
    std::vector<std::byte> data(513);
    EXPECT_EQ(Read(device, data.data(), 513).error, ERROR_BAD_LENGTH);
}

}  // namespace
}  // namespace pelvane::driver
