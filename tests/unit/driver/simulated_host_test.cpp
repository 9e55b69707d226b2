// The simulated host's own behaviour, used directly: devices coming and going, descriptors of
// any shape, and the scripted exchange.
#include "host_fixture.h"

#include <array>
#include <random>

namespace pelvane::driver {
namespace {

std::vector<std::byte> Bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (unsigned value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

TEST_F(HostTest, DevicesAreListedInTheOrderAddedWhilePlugged) {
    ASSERT_NE(host_->AddDevice("b", OtherDeviceDescriptors()), nullptr);
    ASSERT_NE(host_->AddDevice("a", OtherDeviceDescriptors()), nullptr);
    EXPECT_EQ(host_->ListDevices(), (std::vector<std::string>{"module", "b", "a"}));
    module_->Unplug();
    EXPECT_EQ(host_->ListDevices(), (std::vector<std::string>{"b", "a"}));
    module_->Replug();
    EXPECT_EQ(host_->ListDevices(), (std::vector<std::string>{"module", "b", "a"}));
}

TEST_F(HostTest, NamesMustBeUsableInADevicePath) {
    for (const char* name : {"", "a#b", "a\\b", "module"}) {
        EXPECT_EQ(host_->AddDevice(name, ModuleDescriptors()), nullptr) << name;
    }
    std::shared_ptr<UsbDevice> device;
    EXPECT_EQ(host_->Open("absent", device), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(device, nullptr);
}

TEST_F(HostTest, ModuleDescriptorsHaveTheModulesShape) {
    const DeviceDescriptors module = ModuleDescriptors();
    ASSERT_EQ(module.device.size(), 18u);
    EXPECT_EQ(module.device[8], std::byte{0x70});
    EXPECT_EQ(module.device[9], std::byte{0x0C});
    EXPECT_EQ(module.device[10], std::byte{0x00});
    EXPECT_EQ(module.device[11], std::byte{0x00});
    ASSERT_EQ(module.configurations.size(), 1u);
    const std::vector<std::byte>& configuration = module.configurations[0];
    EXPECT_EQ(configuration.size(), 9u + 9u + 7u + 7u);
    EXPECT_EQ(configuration[2], std::byte{32});  // wTotalLength

    std::shared_ptr<UsbDevice> device = OpenConfigured();
    EndpointInfo endpoint;
    ASSERT_TRUE(device->FindEndpoint(0x81, endpoint));
    EXPECT_EQ(endpoint.type, EndpointType::Interrupt);
    EXPECT_EQ(endpoint.maxPacketSize, 8);
    EXPECT_EQ(endpoint.interfaceNumber, 0);
    ASSERT_TRUE(device->FindEndpoint(0x02, endpoint));
    EXPECT_FALSE(device->FindEndpoint(0x82, endpoint));
}

TEST_F(HostTest, EndpointsAreFoundOnlyInClaimedInterfaces) {
    std::shared_ptr<UsbDevice> device;
    ASSERT_EQ(host_->Open("module", device), ERROR_SUCCESS);
    EndpointInfo endpoint;
    EXPECT_FALSE(device->FindEndpoint(0x81, endpoint));
    Ended selected;
    device->SelectInterface(0, 0, selected.Callback());
    EXPECT_EQ(selected.Wait().first, ERROR_NOT_FOUND);  // no configuration yet
    Ended configured;
    device->SetConfiguration(0, configured.Callback());
    EXPECT_EQ(configured.Wait().first, ERROR_SUCCESS);
    EXPECT_FALSE(device->FindEndpoint(0x81, endpoint));
    // A transfer needs a claimed endpoint.
    std::array<std::byte, 8> data{};
    Ended refused;
    EXPECT_EQ(device->Submit(kOut, data, refused.Callback()), nullptr);
    EXPECT_EQ(refused.Wait().first, ERROR_INVALID_PARAMETER);
}

// Configuration descriptors as a fuzzer might make them: none may crash, and what does not
// parse offers no interface.
TEST_F(HostTest, ConfigurationDescriptorsOfAnyShapeAreSafe) {
    const std::vector<std::vector<std::byte>> shapes = {
        {},
        Bytes({0}),
        Bytes({0, 2, 0, 0}),                                       // a descriptor of length 0
        Bytes({9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4}),             // an interface cut short
        Bytes({9, 2, 32, 0, 1, 1, 0, 0x80, 50, 255, 4, 0, 0, 1}),  // runs past the end
        Bytes({9, 2, 25, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 3, 8, 0, 10}),  // endpoint first
    };
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        SimulatedHost host;
        std::shared_ptr<SimulatedDevice> odd =
            host.AddDevice("odd", DeviceDescriptors{Bytes({1, 2, 3}), {shapes[i]}});
        std::shared_ptr<UsbDevice> device;
        ASSERT_EQ(host.Open("odd", device), ERROR_SUCCESS);
        Ended configured;
        device->SetConfiguration(0, configured.Callback());
        EXPECT_EQ(configured.Wait().first, ERROR_SUCCESS);
        Ended selected;
        device->SelectInterface(0, 0, selected.Callback());
        EXPECT_EQ(selected.Wait().first, ERROR_NOT_FOUND);
        std::array<std::byte, 64> out{};
        Ended read;
        device->ReadDescriptor(2, 0, 0, out, read.Callback());
        EXPECT_EQ(read.Wait(), std::pair(DWORD{ERROR_SUCCESS}, shapes[i].size()));
    }
    // And random bytes, with a fixed seed so that a failure can be replayed.
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::byte> bytes(random() % 64);
        for (std::byte& b : bytes) {
            b = static_cast<std::byte>(random() % 8 == 0 ? 4 + random() % 2 : random());
        }
        SimulatedHost host;
        host.AddDevice("random", DeviceDescriptors{{}, {bytes}});
        std::shared_ptr<UsbDevice> device;
        ASSERT_EQ(host.Open("random", device), ERROR_SUCCESS);
        Ended configured;
        device->SetConfiguration(0, configured.Callback());
        Ended selected;
        device->SelectInterface(0, 0, selected.Callback());
        EndpointInfo endpoint;
        device->FindEndpoint(0x81, endpoint);
    }
}

TEST_F(HostTest, ScriptedStepsComeFirstThenTheDefault) {
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    module_->QueueExchanges({Exchange::WriteError(ERROR_CRC), Exchange::Reply(Bytes({9, 9}))});
    std::array<std::byte, 8> command = {std::byte{1}, std::byte{2}};
    auto exchange = [&]() {
        Ended written;
        device->Submit(kOut, command, written.Callback());
        const auto [error, bytes] = written.Wait();
        if (error != ERROR_SUCCESS) {
            return std::vector<std::byte>{};
        }
        std::array<std::byte, 8> reply{};
        Ended read;
        device->Submit(kIn, reply, read.Callback());
        return std::vector<std::byte>(reply.begin(), reply.begin() + read.Wait().second);
    };
    EXPECT_TRUE(exchange().empty());
    EXPECT_EQ(exchange(), Bytes({9, 9}));
    EXPECT_EQ(exchange(), std::vector<std::byte>(command.begin(), command.end()));
    EXPECT_EQ(module_->WritesSubmitted(), 3u);
    EXPECT_EQ(module_->ReadsSubmitted(), 2u);
    // The failed write never reached the device.
    EXPECT_EQ(module_->Written().size(), 2u);
}

TEST_F(HostTest, AShortWriteLeavesNoReply) {
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    module_->QueueExchanges({Exchange::ShortWrite(3)});
    std::array<std::byte, 8> command = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    Ended written;
    device->Submit(kOut, command, written.Callback());
    EXPECT_EQ(written.Wait(), std::pair(DWORD{ERROR_SUCCESS}, std::size_t{3}));
    EXPECT_EQ(module_->Written(), (std::vector<std::vector<std::byte>>{Bytes({1, 2, 3})}));

    std::array<std::byte, 8> reply{};
    Ended read;
    std::shared_ptr<UsbTransfer> transfer = device->Submit(kIn, reply, read.Callback());
    ASSERT_NE(transfer, nullptr);
    ExpectCancelEnds(*device, *transfer, read);
    device->Cancel(*transfer);  // harmless once ended
}

TEST_F(HostTest, ClosingTheDeviceEndsItsTransfersAndGivesTheInterfaceBack) {
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    EXPECT_TRUE(module_->IsOpen());
    std::array<std::byte, 8> reply{};
    Ended read;
    device->Submit(kIn, reply, read.Callback());
    device.reset();
    EXPECT_EQ(read.Wait().first, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(module_->IsOpen());

    ASSERT_EQ(host_->Open("module", device), ERROR_SUCCESS);
    EndpointInfo endpoint;
    EXPECT_FALSE(device->FindEndpoint(0x81, endpoint));
    EXPECT_EQ(module_->Opens(), 2u);
}

TEST_F(HostTest, ADeviceThatLeftFailsEverythingUntilOpenedAgain) {
    std::shared_ptr<UsbDevice> device = OpenConfigured();
    module_->UnplugAfterTransfers(1);
    std::array<std::byte, 8> data{};
    Ended written;
    device->Submit(kOut, data, written.Callback());
    EXPECT_EQ(written.Wait().first, ERROR_SUCCESS);
    EXPECT_FALSE(device->Connected());
    EXPECT_FALSE(module_->Plugged());

    Ended read;
    EXPECT_EQ(device->Submit(kIn, data, read.Callback()), nullptr);
    EXPECT_EQ(read.Wait().first, ERROR_DEVICE_NOT_CONNECTED);
    Ended descriptor;
    device->ReadDescriptor(1, 0, 0, data, descriptor.Callback());
    EXPECT_EQ(descriptor.Wait().first, ERROR_DEVICE_NOT_CONNECTED);
    EndpointInfo endpoint;
    EXPECT_FALSE(device->FindEndpoint(0x81, endpoint));
    std::shared_ptr<UsbDevice> again;
    EXPECT_EQ(host_->Open("module", again), ERROR_FILE_NOT_FOUND);

    module_->Replug();
    EXPECT_FALSE(device->Connected());  // the old opening stays with the device that left
    ASSERT_EQ(host_->Open("module", again), ERROR_SUCCESS);
    EXPECT_TRUE(again->Connected());
    // The device came back unconfigured.
    EXPECT_FALSE(again->FindEndpoint(0x81, endpoint));
}

TEST_F(HostTest, ControlFailuresLastUntilCleared) {
    std::shared_ptr<UsbDevice> device;
    ASSERT_EQ(host_->Open("module", device), ERROR_SUCCESS);
    module_->FailControl(ControlOperation::Configuration, ERROR_GEN_FAILURE);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Ended configured;
        device->SetConfiguration(0, configured.Callback());
        EXPECT_EQ(configured.Wait().first, ERROR_GEN_FAILURE);
    }
    module_->FailControl(ControlOperation::Configuration, ERROR_SUCCESS);
    Ended configured;
    device->SetConfiguration(0, configured.Callback());
    EXPECT_EQ(configured.Wait().first, ERROR_SUCCESS);
    EXPECT_EQ(module_->ConfigurationsSet(), std::vector<std::uint8_t>{0});
}

}  // namespace
}  // namespace pelvane::driver
