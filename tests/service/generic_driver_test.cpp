// The service's core over the real generic driver on the simulated host: two programs prepare
// and use one module, it is unplugged under both and plugged in again, and each opens it anew.
#include "class_id.h"
#include "service_fixture.h"

#include <generic_driver.h>
#include <simulated_host.h>

#include <future>

namespace pelvane::service::test {
namespace {

using ipc::MessageType;

constexpr DWORD kBind = 0x80942078;

// The module's configuration: index 0, one entry, interface 0, setting 0, 8 bytes at most.
std::vector<std::uint8_t> ModuleConfiguration() {
    std::vector<std::uint8_t> record(260, 0);
    record[2] = 1;
    record[8] = 8;
    return record;
}

// One program on the module as the library uses it: a handle to configure, one per pipe.
struct Program {
    explicit Program(const std::string& socket) : client(socket) {
        EXPECT_EQ(client.Hello().admission, ipc::Admission::Admitted);
    }

    ipc::Reply OpenOn(const ipc::ClassId& classId) {
        ipc::Request open;
        open.type = MessageType::Open;
        open.id = client.NextId();
        open.classId = classId;
        open.text = "sim-module";
        client.Send(open);
        return client.ReplyTo(open.id);
    }

    // Opens and prepares the module; the first error met, or 0.
    std::uint32_t Prepare(const ipc::ClassId& classId) {
        std::uint32_t* handles[] = {&device, &out, &in};
        for (std::uint32_t* handle : handles) {
            const ipc::Reply opened = OpenOn(classId);
            if (opened.error != ERROR_SUCCESS) {
                return opened.error;
            }
            *handle = opened.handle;
        }
        if (const auto error =
                client.Call(MessageType::Control, device, ModuleConfiguration(), 0, kConfigure)
                    .error) {
            return error;
        }
        if (const auto error = client.Call(MessageType::Control, out, {0x02}, 0, kBind).error) {
            return error;
        }
        return client.Call(MessageType::Control, in, {0x81}, 0, kBind).error;
    }

    // One exchange: the simulated module echoes the command as its reply.
    std::uint32_t Exchange(std::uint8_t tag) {
        const std::vector<std::uint8_t> command{0x55, 0xAA, tag, 0, 0, 0, 0, 0};
        if (const auto error = client.Call(MessageType::Write, out, command).error) {
            return error;
        }
        const ipc::Reply reply = client.Call(MessageType::Read, in, {}, 8);
        return reply.error != ERROR_SUCCESS ? reply.error : reply.data == command ? 0u : 0xBADu;
    }

    void CloseAll() {
        for (const std::uint32_t handle : {device, out, in}) {
            EXPECT_EQ(client.Call(MessageType::Close, handle).type, MessageType::CloseReply);
        }
    }

    RawClient client;
    std::uint32_t device = 0;
    std::uint32_t out = 0;
    std::uint32_t in = 0;
};

// The real driver on a simulated host with one module, and the setup of a service serving it.
class ServiceOnTheDriverTest : public ::testing::Test {
protected:
    ServiceOnTheDriverTest() { driver::TheGenericDriver().InstallHost(host); }
    ~ServiceOnTheDriverTest() override { driver::TheGenericDriver().InstallHost(nullptr); }

    ServiceSetup Setup() const {
        ServiceSetup setup;
        setup.classes.push_back({generic, &driver::TheGenericDriver()});
        return setup;
    }

    const std::shared_ptr<driver::SimulatedHost> host = std::make_shared<driver::SimulatedHost>();
    const std::shared_ptr<driver::SimulatedDevice> module =
        host->AddDevice("sim-module", driver::ModuleDescriptors());
    const ipc::ClassId generic = ipc::ToClassId(driver::GenericDriverClass);
};

TEST_F(ServiceOnTheDriverTest, AReplugUnderTwoProgramsIsOpenedAnewByEach) {
    {
        RunningService service(Setup());
        Program a(service.path());
        Program b(service.path());
        ASSERT_EQ(a.Prepare(generic), 0u);
        ASSERT_EQ(b.Prepare(generic), 0u);
        // One device for both, configured once.
        EXPECT_EQ(module->Opens(), 1u);
        EXPECT_EQ(module->InterfacesSelected().size(), 1u);
        EXPECT_EQ(a.Exchange(0xA1), 0u);
        EXPECT_EQ(b.Exchange(0xB1), 0u);

        module->Unplug();
        EXPECT_EQ(a.Exchange(0xA2), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(b.Exchange(0xB2), ERROR_DEVICE_NOT_CONNECTED);
        module->Replug();

        // A opens the module again while B still holds the one that left: the new device is
        // prepared on the device itself, not taken for the old one's configuration.
        a.CloseAll();
        Program again(service.path());
        ASSERT_EQ(again.Prepare(generic), 0u);
        EXPECT_EQ(module->InterfacesSelected().size(), 2u);
        EXPECT_EQ(again.Exchange(0xA3), 0u);
        b.CloseAll();
        ASSERT_EQ(b.Prepare(generic), 0u);
        EXPECT_EQ(b.Exchange(0xB3), 0u);
        EXPECT_EQ(module->InterfacesSelected().size(), 2u);
        again.CloseAll();
        b.CloseAll();
    }
}

// Waits until the driver holds no device open any more.
bool AwaitNoDeviceOpen() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (driver::OpenInstanceCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return driver::OpenInstanceCount() == 0;
}

// The next program within the hold neither opens the module nor selects its interface again;
// one after the hold does both. A module unplugged and plugged in again during the hold is
// prepared anew.
TEST_F(ServiceOnTheDriverTest, TheModuleIsKeptPreparedForTheNextProgramWhileItIsHeld) {
    {
        ServiceSetup setup = Setup();
        setup.hold.time = 1500ms;
        RunningService service(std::move(setup));
        const auto useOnce = [&](std::uint8_t tag) {
            Program program(service.path());
            ASSERT_EQ(program.Prepare(generic), 0u);
            EXPECT_EQ(program.Exchange(tag), 0u);
            program.CloseAll();
        };
        useOnce(0xA1);
        EXPECT_EQ(driver::OpenInstanceCount(), 1u);
        useOnce(0xB1);
        EXPECT_EQ(module->Opens(), 1u);
        EXPECT_EQ(module->InterfacesSelected().size(), 1u);
        ASSERT_TRUE(AwaitNoDeviceOpen());
        useOnce(0xC1);
        EXPECT_EQ(module->Opens(), 2u);
        EXPECT_EQ(module->InterfacesSelected().size(), 2u);

        // Held again after C, unplugged and plugged in again: the next program prepares the
        // new device, whether the service has seen the old one leave by then or not.
        module->Unplug();
        module->Replug();
        useOnce(0xD1);
        EXPECT_EQ(module->Opens(), 3u);
        EXPECT_EQ(module->InterfacesSelected().size(), 3u);
    }
}

// A host whose openings wait until they are let through, as libusb's opening of a device waits
// for the lock its event thread holds while it ends a transfer.
class SlowOpeningHost final : public driver::UsbHost {
public:
    explicit SlowOpeningHost(std::shared_ptr<driver::UsbHost> host) : host_(std::move(host)) {}
    std::vector<std::string> ListDevices() override { return host_->ListDevices(); }
    std::string Place(const std::string& name) override { return host_->Place(name); }
    DWORD Open(const std::string& name, std::shared_ptr<driver::UsbDevice>& device) override {
        std::unique_lock lock(mutex_);
        opening_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return letThrough_; });
        return host_->Open(name, device);
    }
    bool AwaitOpening() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [this] { return opening_; });
    }
    void LetThrough() {
        std::lock_guard lock(mutex_);
        letThrough_ = true;
        changed_.notify_all();
    }

private:
    const std::shared_ptr<driver::UsbHost> host_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool opening_ = false;
    bool letThrough_ = false;
};

// The end of a transfer asks the driver whether a kernel driver was taken (the service does
// when the last handle on a held module is let go). That question does not wait for a device
// being opened meanwhile: the opening may itself be waiting for the thread that asks.
TEST_F(ServiceOnTheDriverTest, AskingAboutAnOpenDeviceDoesNotWaitForAnotherBeingOpened) {
    auto slow = std::make_shared<SlowOpeningHost>(host);
    driver::TheGenericDriver().InstallHost(slow);
    std::unique_ptr<winapi::DeviceFile> file;
    std::thread opening(
        [&] { EXPECT_EQ(driver::TheGenericDriver().Open("sim-module", file), ERROR_SUCCESS); });
    ASSERT_TRUE(slow->AwaitOpening());
    std::future<bool> asked = std::async(std::launch::async, [] {
        return driver::TheGenericDriver().TookKernelDriver("sim-module");
    });
    EXPECT_EQ(asked.wait_for(kBound), std::future_status::ready);
    slow->LetThrough();
    opening.join();
    EXPECT_FALSE(asked.get());
    ASSERT_NE(file, nullptr);
    file->Closed();
}

}  // namespace
}  // namespace pelvane::service::test
