// The service's core over a fake driver: what it accepts and refuses of a program, and how it
// shares one device between programs.
#include "service_fixture.h"

#include <unistd.h>

namespace pelvane::service::test {
namespace {

using ipc::MessageType;

// A program admitted by `service`, with one handle on `instance`.
struct Program {
    std::unique_ptr<RawClient> client;
    std::uint32_t handle = 0;
};
Program AdmittedOn(const RunningService& service, const std::string& instance = "usb-1-2") {
    Program program{std::make_unique<RawClient>(service.path()), 0};
    EXPECT_EQ(program.client->Hello().admission, ipc::Admission::Admitted);
    const ipc::Reply opened = program.client->Open(instance);
    EXPECT_EQ(opened.type, MessageType::OpenReply);
    EXPECT_EQ(opened.error, ERROR_SUCCESS);
    program.handle = opened.handle;
    return program;
}

class ServiceTest : public ::testing::Test {
protected:
    FakeDriver driver_{{"usb-1-2", "usb-1-3"}};
    RunningService service_{SetupFor(driver_)};

    Program Admitted(const std::string& instance = "usb-1-2") {
        return AdmittedOn(service_, instance);
    }
};

std::vector<std::uint8_t> Header(std::uint16_t type, std::uint32_t id, std::uint32_t length,
                                 std::uint16_t reserved = 0) {
    return {static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(reserved),
            static_cast<std::uint8_t>(reserved >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(id >> 8),
            0,
            0,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16),
            0};
}

struct BadMessage {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::uint32_t error;
};

std::vector<BadMessage> BadMessages() {
    std::vector<BadMessage> cases;
    cases.push_back({"ShorterThanAHeader", {0x02, 0x00, 0x00}, ERROR_INVALID_PARAMETER});
    auto lying = Header(0x0002, 7, 40);
    lying.resize(lying.size() + 16);
    cases.push_back({"LengthIsNotThePayloads", lying, ERROR_INVALID_PARAMETER});
    cases.push_back({"UnknownType", Header(0x0042, 7, 0), ERROR_INVALID_FUNCTION});
    cases.push_back({"ReplyTypeFromAClient", Header(0x0084, 7, 0), ERROR_INVALID_FUNCTION});
    cases.push_back({"ReservedNotZero", Header(0x0009, 7, 0, 1), ERROR_INVALID_PARAMETER});
    auto oversized = Header(0x0006, 7, ipc::kMaxMessageSize);
    oversized.resize(ipc::kMaxMessageSize + 100, 0xAB);
    cases.push_back({"OverTheLimit", oversized, ERROR_BAD_LENGTH});
    auto textTooLong = Header(0x0003, 7, 16 + 2 + 300);
    textTooLong.resize(textTooLong.size() + 16, 0);
    textTooLong.push_back(0x2C);  // 300
    textTooLong.push_back(0x01);
    textTooLong.resize(textTooLong.size() + 300, 'a');
    cases.push_back({"TextOverItsLimit", textTooLong, ERROR_INVALID_PARAMETER});
    auto readTooMuch = Header(0x0005, 7, 4);
    for (const std::uint8_t byte : {0x01, 0x00, 0x01, 0x00}) {  // 65537
        readTooMuch.push_back(byte);
    }
    cases.push_back({"ReadOverTheLimit", readTooMuch, ERROR_INVALID_PARAMETER});
    auto leftOver = Header(0x0009, 7, 3);
    leftOver.resize(leftOver.size() + 3, 0);
    cases.push_back({"BytesLeftOver", leftOver, ERROR_INVALID_PARAMETER});
    return cases;
}

// Each gets an error reply, and the connection, the handle and the service go on.
TEST_F(ServiceTest, MalformedMessagesGetAnErrorReplyAndTheConnectionGoesOn) {
    Program program = Admitted();
    for (const BadMessage& bad : BadMessages()) {
        SCOPED_TRACE(bad.name);
        program.client->SendRaw(bad.packet);
        const ipc::Reply reply = program.client->Next();
        EXPECT_EQ(reply.type, MessageType::ErrorReply);
        EXPECT_EQ(reply.error, bad.error);
        const ipc::Reply written =
            program.client->Call(MessageType::Write, program.handle, {1, 2, 3});
        EXPECT_EQ(written.type, MessageType::Completion);
        EXPECT_EQ(written.error, ERROR_SUCCESS);
        EXPECT_EQ(written.bytes, 3u);
    }
}

struct HelloCase {
    const char* name;
    std::uint16_t oldest;
    std::uint16_t newest;
    ipc::Admission admission;
    std::uint16_t version;
};

TEST_F(ServiceTest, FirstExchangePicksTheHighestCommonVersion) {
    const HelloCase cases[] = {
        {"ThisBuild", ipc::kOldestVersion, ipc::kNewestVersion, ipc::Admission::Admitted,
         ipc::kNewestVersion},
        {"NewerClientThatStillSpeaksOurs", 1, 9, ipc::Admission::Admitted, ipc::kNewestVersion},
        {"OnlyNewerVersions", 2, 9, ipc::Admission::NoCommonVersion, 0},
        {"EmptyRange", 3, 2, ipc::Admission::NoCommonVersion, 0},
        {"VersionZero", 0, 0, ipc::Admission::NoCommonVersion, 0},
    };
    for (const HelloCase& each : cases) {
        SCOPED_TRACE(each.name);
        RawClient client(service_.path());
        const ipc::Reply reply = client.Hello(each.oldest, each.newest);
        ASSERT_EQ(reply.type, MessageType::HelloReply);
        EXPECT_EQ(reply.admission, each.admission);
        EXPECT_EQ(reply.version, each.version);
        EXPECT_EQ(reply.oldestVersion, ipc::kOldestVersion);
        EXPECT_EQ(reply.newestVersion, ipc::kNewestVersion);
        ASSERT_EQ(reply.classes.size(), 1u);
        // Not admitted: nothing else is served.
        const ipc::Reply opened = client.Open("usb-1-2");
        EXPECT_EQ(opened.type, each.admission == ipc::Admission::Admitted
                                   ? MessageType::OpenReply
                                   : MessageType::ErrorReply);
    }
}

TEST_F(ServiceTest, NothingIsServedBeforeTheFirstExchangeAndItComesOnce) {
    RawClient client(service_.path());
    const ipc::Reply early = client.Open("usb-1-2");
    EXPECT_EQ(early.type, MessageType::ErrorReply);
    EXPECT_EQ(early.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(driver_.open(), 0);
    EXPECT_EQ(client.Hello().admission, ipc::Admission::Admitted);
    const ipc::Reply again = client.Hello();
    EXPECT_EQ(again.type, MessageType::ErrorReply);
    EXPECT_EQ(again.error, ERROR_INVALID_FUNCTION);
}

TEST_F(ServiceTest, AHandleBelongsToTheConnectionThatOpenedIt) {
    Program owner = Admitted();
    Program other = Admitted("usb-1-3");
    for (const MessageType type :
         {MessageType::Write, MessageType::Read, MessageType::Control, MessageType::Close}) {
        const ipc::Reply foreign = other.client->Call(type, owner.handle, {1}, 8);
        EXPECT_EQ(foreign.type, MessageType::ErrorReply);
        EXPECT_EQ(foreign.error, ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(driver_.device("usb-1-2").written().empty());
    EXPECT_EQ(owner.client->Call(MessageType::Write, owner.handle, {1}).error, ERROR_SUCCESS);
}

TEST_F(ServiceTest, AnIdAlreadyUnderWayIsRefused) {
    Program program = Admitted();
    driver_.device("usb-1-2").SetSilent(true);
    ipc::Request read;
    read.type = MessageType::Read;
    read.id = 500;
    read.handle = program.handle;
    read.length = 8;
    program.client->Send(read);
    ASSERT_TRUE(driver_.device("usb-1-2").AwaitReads(1));
    program.client->Send(read);
    const ipc::Reply refused = program.client->Next();
    EXPECT_EQ(refused.type, MessageType::ErrorReply);
    EXPECT_EQ(refused.error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(refused.id, 500u);
}

// What one program may have under way is bounded, in requests and in the memory they hold.
TEST_F(ServiceTest, AProgramsRequestsUnderWayAreBounded) {
    Program program = Admitted();
    driver_.device("usb-1-2").SetSilent(true);
    // Sixteen reads of 64 KiB fill the program's allowance; the next is refused at once.
    for (int i = 0; i < 16; ++i) {
        program.client->Start(MessageType::Read, program.handle, {}, 65536);
    }
    ASSERT_TRUE(driver_.device("usb-1-2").AwaitReads(1));
    const ipc::Reply refused = program.client->Call(MessageType::Read, program.handle, {}, 8);
    EXPECT_EQ(refused.type, MessageType::ErrorReply);
    EXPECT_EQ(refused.error, ERROR_BUSY);
    // Small requests still go, up to their number's limit.
    Program other = Admitted();
    for (int i = 0; i < 256; ++i) {
        other.client->Start(MessageType::Read, other.handle, {}, 8);
    }
    const ipc::Reply tooMany = other.client->Call(MessageType::Read, other.handle, {}, 8);
    EXPECT_EQ(tooMany.type, MessageType::ErrorReply);
    EXPECT_EQ(tooMany.error, ERROR_BUSY);
}

// A's exchange (write, read) runs whole before B's write reaches the device.
TEST_F(ServiceTest, ProgramsTakeTurnsInArrivalOrder) {
    Program a = Admitted();
    Program b = Admitted();
    FakeDevice& device = driver_.device("usb-1-2");
    device.SetSilent(true);
    EXPECT_EQ(a.client->Call(MessageType::Write, a.handle, {0xA1}).error, ERROR_SUCCESS);
    const std::uint32_t aRead = a.client->Start(MessageType::Read, a.handle, {}, 8);
    ASSERT_TRUE(device.AwaitReads(1));
    const std::uint32_t bWrite = b.client->Start(MessageType::Write, b.handle, {0xB1});
    // B waits for A's exchange: nothing of B's reaches the device meanwhile.
    EXPECT_EQ(b.client->ReplyTo(bWrite, 200ms).error, 0xFFFFFFFFu);
    EXPECT_EQ(device.written().size(), 1u);
    device.SetSilent(false);
    const ipc::Reply aReply = a.client->ReplyTo(aRead);
    EXPECT_EQ(aReply.error, ERROR_SUCCESS);
    EXPECT_EQ(aReply.data, std::vector<std::uint8_t>{0xA1});
    EXPECT_EQ(b.client->ReplyTo(bWrite).error, ERROR_SUCCESS);
    EXPECT_EQ(device.written(), (std::vector<std::vector<std::uint8_t>>{{0xA1}, {0xB1}}));
}

// A program that dies mid-exchange, or closes its handle, or keeps the turn past its bound,
// lets the next one in: its read is cancelled on the device first.
TEST_F(ServiceTest, TheTurnPassesWhenItsHolderGoesClosesOrHoldsItTooLong) {
    enum class Ending { Dies, ClosesItsHandle, KeepsIt };
    for (const Ending ending : {Ending::Dies, Ending::ClosesItsHandle, Ending::KeepsIt}) {
        SCOPED_TRACE(static_cast<int>(ending));
        FakeDriver driver({"usb-1-2"});
        RunningService service(SetupFor(driver));
        FakeDevice& device = driver.device("usb-1-2");
        device.SetSilent(true);
        Program a = AdmittedOn(service);
        Program b = AdmittedOn(service);
        EXPECT_EQ(a.client->Call(MessageType::Write, a.handle, {0xA1}).error, ERROR_SUCCESS);
        const std::uint32_t aRead = a.client->Start(MessageType::Read, a.handle, {}, 8);
        ASSERT_TRUE(device.AwaitReads(1));
        const std::uint32_t bWrite = b.client->Start(MessageType::Write, b.handle, {0xB1});
        switch (ending) {
            case Ending::Dies:
                a.client->Disconnect();
                break;
            case Ending::ClosesItsHandle:
                EXPECT_EQ(a.client->Call(MessageType::Close, a.handle).type,
                          MessageType::CloseReply);
                EXPECT_EQ(a.client->ReplyTo(aRead).error, ERROR_OPERATION_ABORTED);
                break;
            case Ending::KeepsIt:
                break;
        }
        EXPECT_EQ(b.client->ReplyTo(bWrite).error, ERROR_SUCCESS);
        EXPECT_TRUE(device.AwaitCancelled(1));
        if (ending == Ending::KeepsIt) {
            EXPECT_EQ(a.client->ReplyTo(aRead).error, ERROR_OPERATION_ABORTED);
        }
        // B's own exchange is whole: its read takes its reply.
        device.SetSilent(false);
        const ipc::Reply bReply = b.client->Call(MessageType::Read, b.handle, {}, 8);
        EXPECT_EQ(bReply.data, std::vector<std::uint8_t>{0xB1});
    }
}

// A reply to the holder that is still to come when its turn passes reaches no other program's
// read, on a device that keeps unread replies: one that comes just after the holder gave up
// its read, one to a command whose read the holder had not yet asked for when its turn ran
// out, and one to the last command of a holder that died (its handles gone, the endpoint is
// read through the other program's).
TEST(ServiceTurnTest, AReplyStillDueWhenTheTurnPassesReachesNoOtherProgram) {
    enum class Ending { ReadGivenUp, TurnRanOutBeforeTheRead, HolderDied };
    const std::pair<Ending, const char*> endings[] = {
        {Ending::ReadGivenUp, "ReadGivenUp"},
        {Ending::TurnRanOutBeforeTheRead, "TurnRanOutBeforeTheRead"},
        {Ending::HolderDied, "HolderDied"}};
    for (const auto& [ending, name] : endings) {
        SCOPED_TRACE(name);
        FakeDriver driver({"usb-1-2"});
        RunningService service(SetupFor(driver));
        FakeDevice& device = driver.device("usb-1-2");
        device.SetQueuesReplies(true);
        Program a = AdmittedOn(service);
        Program b = AdmittedOn(service);
        // A whole exchange first: A has read on the device before.
        EXPECT_EQ(a.client->Call(MessageType::Write, a.handle, {0xA0}).error, ERROR_SUCCESS);
        EXPECT_EQ(a.client->Call(MessageType::Read, a.handle, {}, 8).data,
                  std::vector<std::uint8_t>{0xA0});
        if (ending == Ending::ReadGivenUp) {
            device.SetSilentUntilACancel();
        }
        EXPECT_EQ(a.client->Call(MessageType::Write, a.handle, {0xA1}).error, ERROR_SUCCESS);
        // B asks for its whole exchange at once; it waits for A's turn.
        const std::uint32_t bWrite = b.client->Start(MessageType::Write, b.handle, {0xB1});
        const std::uint32_t bRead = b.client->Start(MessageType::Read, b.handle, {}, 8);
        // Its messages are handled in order: once the query is answered, both wait.
        EXPECT_EQ(b.client->Call(MessageType::Query, 0).type, MessageType::QueryReply);
        switch (ending) {
            case Ending::ReadGivenUp: {
                const std::uint32_t aRead = a.client->Start(MessageType::Read, a.handle, {}, 8);
                ASSERT_TRUE(device.AwaitReads(2));
                ipc::Request cancel;
                cancel.type = MessageType::Cancel;
                cancel.id = a.client->NextId();
                cancel.handle = a.handle;
                cancel.target = aRead;
                a.client->Send(cancel);
                EXPECT_EQ(a.client->ReplyTo(aRead).error, ERROR_OPERATION_ABORTED);
                break;
            }
            case Ending::TurnRanOutBeforeTheRead:
                break;  // A holds the turn without reading until its bound has passed
            case Ending::HolderDied:
                a.client->Disconnect();
                break;
        }
        EXPECT_EQ(b.client->ReplyTo(bWrite).error, ERROR_SUCCESS);
        const ipc::Reply bReply = b.client->ReplyTo(bRead);
        EXPECT_EQ(bReply.error, ERROR_SUCCESS);
        EXPECT_EQ(bReply.data, std::vector<std::uint8_t>{0xB1});
    }
}

// A transfer given the turn and closed before it could start still ends, so its handle's close
// is answered: the race between a turn passing and the next holder's close, many times over.
TEST_F(ServiceTest, ATransferClosedAsItIsGivenTheTurnStillEnds) {
    Program a = Admitted();
    FakeDevice& device = driver_.device("usb-1-2");
    device.SetSilent(true);
    for (int round = 0; round < 100; ++round) {
        Program b = Admitted();
        const std::uint32_t aRead = a.client->Start(MessageType::Read, a.handle, {}, 8);
        ASSERT_TRUE(device.AwaitReads(round + 1));
        const std::uint32_t bRead = b.client->Start(MessageType::Read, b.handle, {}, 8);
        ipc::Request cancel;
        cancel.type = MessageType::Cancel;
        cancel.id = a.client->NextId();
        cancel.handle = a.handle;
        cancel.target = aRead;
        a.client->Send(cancel);
        EXPECT_EQ(a.client->ReplyTo(aRead).error, ERROR_OPERATION_ABORTED);
        ASSERT_EQ(b.client->Call(MessageType::Close, b.handle).type, MessageType::CloseReply)
            << "round " << round;
        EXPECT_EQ(b.client->ReplyTo(bRead).error, ERROR_OPERATION_ABORTED);
        // B's read, if it started, was cancelled on the device: the next read is A's.
        device.AwaitCancelled(round + 1);
    }
}

TEST_F(ServiceTest, ASecondConfigurationOfAConfiguredDeviceLeavesTheDeviceAlone) {
    Program a = Admitted();
    Program b = Admitted();
    std::vector<std::uint8_t> record(260, 0);
    record[2] = 1;
    auto other = record;
    other[0] = 1;
    FakeDevice& device = driver_.device("usb-1-2");
    EXPECT_EQ(a.client->Call(MessageType::Control, a.handle, record, 0, kConfigure).error,
              ERROR_SUCCESS);
    EXPECT_EQ(b.client->Call(MessageType::Control, b.handle, record, 0, kConfigure).error,
              ERROR_SUCCESS);
    EXPECT_EQ(device.configurations(), 1);
    EXPECT_EQ(b.client->Call(MessageType::Control, b.handle, other, 0, kConfigure).error,
              ERROR_BUSY);
    EXPECT_EQ(device.configurations(), 1);
    // Once every handle is closed, another record goes to the device, held or not.
    EXPECT_EQ(a.client->Call(MessageType::Close, a.handle).type, MessageType::CloseReply);
    EXPECT_EQ(b.client->Call(MessageType::Close, b.handle).type, MessageType::CloseReply);
    Program c = Admitted();
    EXPECT_EQ(c.client->Call(MessageType::Control, c.handle, other, 0, kConfigure).error,
              ERROR_SUCCESS);
    EXPECT_EQ(device.configurations(), 2);
}

// The module's configuration record: configuration index `index`, interface 0.
std::vector<std::uint8_t> Configuration(std::uint8_t index = 0) {
    std::vector<std::uint8_t> record(260, 0);
    record[0] = index;
    record[2] = 1;
    return record;
}

// The service over a fake driver with a hold time of its own; its device may have taken a
// kernel driver.
class HoldingService {
public:
    explicit HoldingService(std::chrono::milliseconds hold) : service_(Setup(hold)) {}

    FakeDriver& driver() { return driver_; }
    FakeDevice& device() { return driver_.device("usb-1-2"); }
    RunningService& service() { return service_; }
    void SetTookKernelDriver(bool took) { tookKernelDriver_ = took; }

    // A program's handle, opened and configured; the configuration's error.
    std::uint32_t Prepare(RawClient& client, std::uint32_t& handle,
                          const std::vector<std::uint8_t>& record = Configuration()) {
        EXPECT_EQ(client.Hello().admission, ipc::Admission::Admitted);
        const ipc::Reply opened = client.Open("usb-1-2");
        handle = opened.handle;
        if (opened.error != ERROR_SUCCESS) {
            return opened.error;
        }
        return client.Call(MessageType::Control, handle, record, 0, kConfigure).error;
    }

    // One program's whole use of the device: prepared, one exchange, closed.
    void UseOnce() {
        RawClient client(service_.path());
        std::uint32_t handle = 0;
        EXPECT_EQ(Prepare(client, handle), ERROR_SUCCESS);
        EXPECT_EQ(client.Call(MessageType::Write, handle, {0x55}).error, ERROR_SUCCESS);
        EXPECT_EQ(client.Call(MessageType::Read, handle, {}, 8).data,
                  std::vector<std::uint8_t>{0x55});
        EXPECT_EQ(client.Call(MessageType::Close, handle).type, MessageType::CloseReply);
    }

    // Waits until the driver has no file open any more: the device was let go of.
    bool AwaitLetGo() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (driver_.open() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return driver_.open() == 0;
    }

private:
    ServiceSetup Setup(std::chrono::milliseconds hold) {
        ServiceSetup setup = SetupFor(driver_);
        setup.hold.time = hold;
        setup.hold.tookKernelDriver = [this](const std::string&) {
            return tookKernelDriver_.load();
        };
        return setup;
    }

    FakeDriver driver_{{"usb-1-2"}};
    std::atomic<bool> tookKernelDriver_ = false;
    RunningService service_;
};

// The last program's file is kept for the hold: the next program's configuration is answered
// without the device, and once the hold is over the device is let go of and configured anew.
TEST(ServiceHoldTest, AProgramWithinTheHoldFindsTheDevicePreparedOneAfterItPreparesItAgain) {
    HoldingService held(1500ms);
    held.UseOnce();
    EXPECT_EQ(held.driver().open(), 1);
    EXPECT_EQ(held.driver().closed(), 0);
    held.UseOnce();
    EXPECT_EQ(held.device().configurations(), 1);
    ASSERT_TRUE(held.AwaitLetGo());
    held.UseOnce();
    EXPECT_EQ(held.device().configurations(), 2);
}

// When holding the device could harm, it is let go of with the last program's close, before
// the close is answered: a kernel driver it took gets it back at once; a device never
// configured needs no hold; one whose last reply may still wait on it unread, or that left,
// is not to be taken as it was.
TEST(ServiceHoldTest, TheLastCloseLetsGoOfTheDeviceAtOnceWhenHoldingItCouldHarm) {
    enum class Case { TookAKernelDriver, NeverConfigured, AReplyStillDue, Unplugged };
    const std::pair<Case, const char*> cases[] = {{Case::TookAKernelDriver, "TookAKernelDriver"},
                                                  {Case::NeverConfigured, "NeverConfigured"},
                                                  {Case::AReplyStillDue, "AReplyStillDue"},
                                                  {Case::Unplugged, "Unplugged"}};
    for (const auto& [each, name] : cases) {
        SCOPED_TRACE(name);
        HoldingService held(60s);
        RawClient client(held.service().path());
        std::uint32_t handle = 0;
        if (each == Case::NeverConfigured) {
            EXPECT_EQ(client.Hello().admission, ipc::Admission::Admitted);
            handle = client.Open("usb-1-2").handle;
        } else {
            ASSERT_EQ(held.Prepare(client, handle), ERROR_SUCCESS);
        }
        std::uint32_t read = 0;
        switch (each) {
            case Case::TookAKernelDriver:
                held.SetTookKernelDriver(true);
                break;
            case Case::AReplyStillDue:
                // The command is taken; its read is still waiting when the handle closes.
                held.device().SetSilent(true);
                EXPECT_EQ(client.Call(MessageType::Write, handle, {0xA1}).error, ERROR_SUCCESS);
                read = client.Start(MessageType::Read, handle, {}, 8);
                ASSERT_TRUE(held.device().AwaitReads(1));
                break;
            case Case::Unplugged:
                held.device().SetUnplugged(true);
                EXPECT_EQ(client.Call(MessageType::Control, handle, {}, 12, 0x8094206C).error,
                          ERROR_DEVICE_NOT_CONNECTED);
                break;
            case Case::NeverConfigured:
                break;
        }
        EXPECT_EQ(client.Call(MessageType::Close, handle).type, MessageType::CloseReply);
        EXPECT_EQ(held.driver().open(), 0);
        EXPECT_EQ(held.driver().closed(), 1);
        if (read != 0) {
            EXPECT_EQ(client.ReplyTo(read).error, ERROR_OPERATION_ABORTED);
        }
    }
}

// A held device that is unplugged is let go of long before its hold is over, and when it comes
// back the next program configures it on the device.
TEST(ServiceHoldTest, AHeldDeviceUnpluggedIsLetGoOfAndPreparedAnewWhenItComesBack) {
    HoldingService held(60s);
    held.UseOnce();
    EXPECT_EQ(held.driver().open(), 1);
    held.device().SetUnplugged(true);
    ASSERT_TRUE(held.AwaitLetGo());
    held.device().SetUnplugged(false);
    held.UseOnce();
    EXPECT_EQ(held.device().configurations(), 2);
}

// A program that opens the device during the hold ends it: the device is its own again, and
// when it leaves the hold starts over; stopping the service lets go of a held device.
TEST(ServiceHoldTest, AHoldEndsWithTheNextProgramAndWhenTheServiceStops) {
    HoldingService held(60s);
    held.UseOnce();
    RawClient client(held.service().path());
    std::uint32_t handle = 0;
    ASSERT_EQ(held.Prepare(client, handle), ERROR_SUCCESS);
    // The program's own file and nothing else: the kept one was closed when it came.
    EXPECT_EQ(held.driver().open(), 1);
    EXPECT_EQ(held.driver().closed(), 1);
    EXPECT_EQ(client.Call(MessageType::Close, handle).type, MessageType::CloseReply);
    EXPECT_EQ(held.driver().open(), 1);
    EXPECT_EQ(held.device().configurations(), 1);
    held.service().Stop();
    EXPECT_EQ(held.driver().open(), 0);
    EXPECT_EQ(held.driver().closed(), 2);
}

// A program closes its handles without waiting for each answer: the answers come in the order
// of the closes, so when the last is answered every handle has been let go of, and a kernel
// driver taken is back, even though an earlier handle was let go of after the last one.
TEST(ServiceHoldTest, ClosesAreAnsweredInTheirOrderSoTheLastFindsTheDeviceLetGoOf) {
    HoldingService held(60s);
    held.SetTookKernelDriver(true);
    RawClient client(held.service().path());
    std::uint32_t first = 0;
    ASSERT_EQ(held.Prepare(client, first), ERROR_SUCCESS);
    const std::uint32_t second = client.Open("usb-1-2").handle;
    // The first handle's read is cancelled by its close and ends on the host's thread later.
    held.device().SetSilent(true);
    held.device().SetCancelLater(true);
    const std::uint32_t read = client.Start(MessageType::Read, first, {}, 8);
    ASSERT_TRUE(held.device().AwaitReads(1));
    const std::uint32_t closeFirst = client.Start(MessageType::Close, first);
    const std::uint32_t closeSecond = client.Start(MessageType::Close, second);
    const ipc::Reply answer = client.Next();
    EXPECT_EQ(answer.type, MessageType::Completion);
    EXPECT_EQ(answer.id, read);
    EXPECT_EQ(client.Next().id, closeFirst);
    EXPECT_EQ(client.Next().id, closeSecond);
    EXPECT_EQ(held.driver().open(), 0);
}

// The answer to a close comes once the driver has let go of the handle, after the cancelled
// read has ended on the host's own thread.
TEST_F(ServiceTest, CloseIsAnsweredOnceTheDriverHasLetGoOfTheHandle) {
    Program program = Admitted();
    driver_.device("usb-1-2").SetSilent(true);
    driver_.device("usb-1-2").SetCancelLater(true);
    const std::uint32_t read = program.client->Start(MessageType::Read, program.handle, {}, 8);
    ASSERT_TRUE(driver_.device("usb-1-2").AwaitReads(1));
    const ipc::Reply closed = program.client->Call(MessageType::Close, program.handle);
    EXPECT_EQ(closed.type, MessageType::CloseReply);
    EXPECT_EQ(driver_.closed(), 1);
    EXPECT_EQ(driver_.open(), 0);
    EXPECT_EQ(program.client->ReplyTo(read).error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(program.client->Call(MessageType::Write, program.handle, {1}).error,
              ERROR_INVALID_HANDLE);
}

TEST_F(ServiceTest, StoppingEndsWhatIsUnderWayAndSendsItsCompletion) {
    Program program = Admitted();
    driver_.device("usb-1-2").SetSilent(true);
    const std::uint32_t read = program.client->Start(MessageType::Read, program.handle, {}, 8);
    ASSERT_TRUE(driver_.device("usb-1-2").AwaitReads(1));
    service_.Stop();
    const ipc::Reply ended = program.client->ReplyTo(read);
    EXPECT_EQ(ended.type, MessageType::Completion);
    EXPECT_EQ(ended.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(driver_.open(), 0);
}

TEST_F(ServiceTest, QueryNamesTheProgramsUsingEachInstance) {
    Program program = Admitted("usb-1-3");
    ipc::Request query;
    query.type = MessageType::Query;
    query.id = 77;
    program.client->Send(query);
    const ipc::Reply listed = program.client->ReplyTo(77);
    ASSERT_EQ(listed.type, MessageType::QueryReply);
    ASSERT_EQ(listed.modules.size(), 2u);
    EXPECT_EQ(listed.modules[0].instance, "usb-1-2");
    EXPECT_TRUE(listed.modules[0].clients.empty());
    EXPECT_EQ(listed.modules[1].instance, "usb-1-3");
    ASSERT_EQ(listed.modules[1].clients.size(), 1u);
    EXPECT_EQ(listed.modules[1].clients[0].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(listed.modules[1].clients[0].program.empty());
}

// A listening socket that fails ends the service, as a stop does, instead of being polled again
// and again.
TEST(ServiceSetupTest, AListeningSocketThatFailsEndsTheService) {
    FakeDriver driver({"usb-1-2"});
    ListeningSocket listening(4);
    Server server(SetupFor(driver));
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::atomic<bool> ended{false};
    std::thread serving([&] {
        server.Serve(listening.fd(), stop[0]);
        ended = true;
    });
    ::shutdown(listening.fd(), SHUT_RDWR);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended);
    if (!ended) {
        [[maybe_unused]] const ssize_t written = ::write(stop[1], "x", 1);
    }
    serving.join();
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST(ServiceSetupTest, ARefusedPeerIsToldWhyAndGetsNothing) {
    FakeDriver driver({"usb-1-2"});
    ServiceSetup setup = SetupFor(driver);
    setup.judge = [](int) { return Verdict{false, "not a member of the group pelvane"}; };
    RunningService service(std::move(setup));
    RawClient client(service.path());
    const ipc::Reply reply = client.Hello();
    EXPECT_EQ(reply.admission, ipc::Admission::Refused);
    EXPECT_EQ(reply.text, "not a member of the group pelvane");
    EXPECT_EQ(client.Open("usb-1-2").error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(driver.open(), 0);
}

TEST(ServiceSetupTest, APlaceAskedForOffersOnlyTheInstanceThere) {
    FakeDriver driver({"usb-1-2", "usb-1-3"});
    ServiceSetup setup = SetupFor(driver);
    setup.placeOf = [](const std::string& instance) { return instance.substr(4); };
    RunningService service(std::move(setup));
    RawClient client(service.path());
    EXPECT_EQ(client.Hello(ipc::kOldestVersion, ipc::kNewestVersion, "1-3").admission,
              ipc::Admission::Admitted);
    ipc::Request list;
    list.type = MessageType::ListInstances;
    list.id = 9;
    list.classId = kClass;
    client.Send(list);
    EXPECT_EQ(client.ReplyTo(9).names, std::vector<std::string>{"usb-1-3"});
    EXPECT_EQ(client.Open("usb-1-2").error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(client.Open("usb-1-3").error, ERROR_SUCCESS);
}

// Two programs, many exchanges each at once: every read takes the reply to its own program's
// write. Run under ThreadSanitizer too.
TEST(ServiceThreadedTest, TwoProgramsManyRoundsEachGetTheirOwnReplies) {
    FakeDriver driver({"usb-1-2"});
    RunningService service(SetupFor(driver));
    constexpr int kRounds = 300;
    auto program = [&](std::uint8_t tag, int& wrong) {
        RawClient client(service.path());
        client.Hello();
        const std::uint32_t handle = client.Open("usb-1-2").handle;
        for (int round = 0; round < kRounds; ++round) {
            const std::vector<std::uint8_t> command{tag, static_cast<std::uint8_t>(round)};
            if (client.Call(MessageType::Write, handle, command).error != ERROR_SUCCESS ||
                client.Call(MessageType::Read, handle, {}, 8).data != command) {
                ++wrong;
            }
        }
    };
    int wrongA = 0;
    int wrongB = 0;
    std::thread a(program, 0xA0, std::ref(wrongA));
    std::thread b(program, 0xB0, std::ref(wrongB));
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
    EXPECT_EQ(driver.device("usb-1-2").written().size(), 2u * kRounds);
}

}  // namespace
}  // namespace pelvane::service::test
