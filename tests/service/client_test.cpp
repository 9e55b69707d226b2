// The service client in the Windows layer: a program's Windows calls reach the service when its
// socket answers, the in-process driver when none does, and nothing when the service refuses
// the program or speaks no common version. Each test runs in a process of its own (the choice
// is made once per process), with PELVANE_SOCKET set before the first call.
#include "service_fixture.h"

#include <pelvane/io_manager.h>
#include <windows.h>
#include <setupapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

namespace pelvane::service::test {
namespace {

// kClass as a GUID, as the client names it.
constexpr GUID kGuid = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};

std::vector<std::string> ListedPaths() {
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevsA(&kGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kGuid, index, &data);
         ++index) {
        paths.push_back(winapi::DevicePath(kGuid, "?"));
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> room(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(room.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
        paths.back() = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

HANDLE OpenInstance(const std::string& name, DWORD flags = 0) {
    return CreateFileA(winapi::DevicePath(kGuid, name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

// The in-process driver that serves kGuid when no service does.
class InProcess {
public:
    InProcess() { winapi::RegisterDriver(kGuid, &driver); }
    ~InProcess() { winapi::RegisterDriver(kGuid, nullptr); }
    FakeDriver driver{{"local-0"}};
};

TEST(ClientTest, EveryCallGoesThroughTheServiceWhenItsSocketAnswers) {
    FakeDriver served({"usb-1-2", "usb-1-3"});
    RunningService service(SetupFor(served));
    InProcess local;
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    EXPECT_EQ(ListedPaths(), (std::vector<std::string>{winapi::DevicePath(kGuid, "usb-1-2"),
                                                       winapi::DevicePath(kGuid, "usb-1-3")}));
    HANDLE file = OpenInstance("usb-1-2");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const BYTE command[8] = {0x55, 0xAA, 0xAF, 1, 2, 3, 4, 5};
    DWORD moved = 0;
    EXPECT_TRUE(WriteFile(file, command, sizeof command, &moved, nullptr));
    EXPECT_EQ(moved, 8u);
    BYTE reply[8] = {};
    EXPECT_TRUE(ReadFile(file, reply, sizeof reply, &moved, nullptr));
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(std::memcmp(reply, command, 8), 0);
    EXPECT_TRUE(CloseHandle(file));
    // The service let go of the handle before CloseHandle returned.
    EXPECT_EQ(served.closed(), 1);
    EXPECT_EQ(local.driver.open(), 0);
}

// The service on one fake module, and one overlapped handle on it with an event for its
// requests.
class OverlappedHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
        file = OpenInstance("usb-1-2", FILE_FLAG_OVERLAPPED);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        CloseHandle(overlapped.hEvent);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }

    FakeDriver served{{"usb-1-2"}};
    RunningService service{SetupFor(served)};
    FakeDevice& device = served.device("usb-1-2");
    HANDLE file = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
};

TEST_F(OverlappedHandleTest, ACancelledReadEndsAbortedThroughTheService) {
    device.SetSilent(true);
    BYTE reply[8];
    EXPECT_FALSE(ReadFile(file, reply, sizeof reply, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(device.AwaitReads(1));
    EXPECT_TRUE(CancelIo(file));
    DWORD moved = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &moved, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

// With nothing else under way, a control request has ended when its call returns, as in the
// driver in a program.
TEST_F(OverlappedHandleTest, AControlRequestEndsBeforeItsCallReturns) {
    BYTE info[12] = {};
    DWORD moved = 0;
    EXPECT_TRUE(
        DeviceIoControl(file, 0x8094206C, nullptr, 0, info, sizeof info, &moved, &overlapped));
}

// Two threads of one program, each with its own handle: control requests on one while the other
// writes and reads, many times over. Every call ends, and every read takes its own thread's
// reply, whichever thread reads the connection. Run under ThreadSanitizer too.
TEST(ClientTest, ThreadsSharingTheConnectionEachGetTheirOwnAnswers) {
    FakeDriver served({"usb-1-2", "usb-1-3"});
    RunningService service(SetupFor(served));
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    std::thread exchanges([&] {
        HANDLE file = OpenInstance("usb-1-3", FILE_FLAG_OVERLAPPED);
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        for (int round = 0; round < kRounds; ++round) {
            const BYTE command[2] = {0xE0, static_cast<BYTE>(round)};
            BYTE reply[8] = {};
            DWORD moved = 0;
            ResetEvent(overlapped.hEvent);
            if (!WriteFile(file, command, sizeof command, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                ++wrong;
            }
            if (WaitForSingleObject(overlapped.hEvent, 10000) != WAIT_OBJECT_0 ||
                !GetOverlappedResult(file, &overlapped, &moved, FALSE) || moved != 2) {
                ++wrong;
            }
            ResetEvent(overlapped.hEvent);
            if (!ReadFile(file, reply, sizeof reply, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                ++wrong;
            }
            if (WaitForSingleObject(overlapped.hEvent, 10000) != WAIT_OBJECT_0 ||
                !GetOverlappedResult(file, &overlapped, &moved, FALSE) || moved != 2 ||
                std::memcmp(reply, command, 2) != 0) {
                ++wrong;
            }
        }
        CloseHandle(overlapped.hEvent);
        CloseHandle(file);
    });
    HANDLE file = OpenInstance("usb-1-2", FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int round = 0; round < kRounds; ++round) {
        BYTE info[12] = {};
        DWORD moved = 0;
        ResetEvent(overlapped.hEvent);
        if (!DeviceIoControl(file, 0x8094206C, nullptr, 0, info, sizeof info, nullptr,
                             &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            ++wrong;
        }
        if (WaitForSingleObject(overlapped.hEvent, 10000) != WAIT_OBJECT_0 ||
            !GetOverlappedResult(file, &overlapped, &moved, FALSE)) {
            ++wrong;
        }
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
    exchanges.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(served.device("usb-1-3").written().size(), static_cast<std::size_t>(kRounds));
}

// Waits up to 5 s for `done`.
template <typename Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// A thread that waits for its request reads the reply itself: a program that waits for each of
// its requests never starts the receiving thread. That thread reads only for a request left
// under way without a waiter (here one the program looks at without waiting), and is gone once
// nothing is under way, so that a program's exit has no thread to end.
TEST_F(OverlappedHandleTest, TheReceivingThreadRunsOnlyForARequestNobodyWaitsFor) {
    BYTE info[12] = {};
    DWORD moved = 0;
    EXPECT_TRUE(
        DeviceIoControl(file, 0x8094206C, nullptr, 0, info, sizeof info, &moved, &overlapped));
    const BYTE command[2] = {0x55, 0x07};
    ResetEvent(overlapped.hEvent);
    if (!WriteFile(file, command, sizeof command, nullptr, &overlapped)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &moved, TRUE));
    BYTE reply[8] = {};
    ResetEvent(overlapped.hEvent);
    if (!ReadFile(file, reply, sizeof reply, nullptr, &overlapped)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    ResetEvent(overlapped.hEvent);
    if (!WriteFile(file, command, sizeof command, nullptr, &overlapped)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &moved, TRUE));
    EXPECT_EQ(ReceivingThreads(), 0);

    device.SetSilent(true);
    ResetEvent(overlapped.hEvent);
    EXPECT_FALSE(ReadFile(file, reply, sizeof reply, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(device.AwaitReads(2));
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &moved, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_TRUE(Eventually([] { return ReceivingThreads() == 1; }));
    device.SetSilent(false);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &moved, FALSE));
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(reply[1], 0x07);
    EXPECT_TRUE(Eventually([] { return ReceivingThreads() == 0; }));
}

// Requests left under way without a waiter still end: one the program polls, one whose wait
// gave up before the reply came, and one whose handle is closed under it.
TEST_F(OverlappedHandleTest, RequestsNobodyWaitsForStillEnd) {
    const BYTE command[2] = {0x55, 0x03};
    if (!WriteFile(file, command, sizeof command, nullptr, &overlapped)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    DWORD moved = 0;
    EXPECT_TRUE(Eventually([&] {
        return GetOverlappedResult(file, &overlapped, &moved, FALSE) ||
               GetLastError() != ERROR_IO_INCOMPLETE;
    }));
    EXPECT_EQ(moved, 2u);

    device.SetSilent(true);
    BYTE reply[8] = {};
    ResetEvent(overlapped.hEvent);
    EXPECT_FALSE(ReadFile(file, reply, sizeof reply, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(device.AwaitReads(1));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 50), WAIT_TIMEOUT);
    // The thread that takes over once the wait gave up names itself when it starts: counted
    // before the reply can come, so that the count of none below is of a thread that left.
    EXPECT_TRUE(Eventually([] { return ReceivingThreads() == 1; }));
    device.SetSilent(false);
    // Ended without a look at it: that thread is gone.
    EXPECT_TRUE(Eventually([] { return ReceivingThreads() == 0; }));
    moved = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &moved, FALSE));
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(reply[1], 0x03);

    device.SetSilent(true);
    ResetEvent(overlapped.hEvent);
    EXPECT_FALSE(ReadFile(file, reply, sizeof reply, nullptr, &overlapped));
    ASSERT_TRUE(device.AwaitReads(2));
    EXPECT_TRUE(CloseHandle(std::exchange(file, INVALID_HANDLE_VALUE)));
    // The read ends cancelled, and the handle with it. Its end reaches this process after the
    // service has closed the handle, and it is waited for: the record must outlive the read.
    EXPECT_TRUE(Eventually([&] { return served.closed() == 1; }));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
}

// A driver whose listing takes its time, so that a caller waits in it for a while.
class SlowListing final : public winapi::Driver {
public:
    explicit SlowListing(FakeDriver& driver) : driver_(driver) {}
    std::vector<std::string> ListInstances() override {
        std::this_thread::sleep_for(300ms);
        return driver_.ListInstances();
    }
    DWORD Open(const std::string& name, std::unique_ptr<winapi::DeviceFile>& file) override {
        return driver_.Open(name, file);
    }

private:
    FakeDriver& driver_;
};

// A read started by another thread while a caller reads the connection for its own answer, and
// answered only once that caller has its answer: the read still ends, read by the thread that
// takes over.
TEST(ClientTest, ARequestStartedWhileACallerReadsEndsAfterThatCallerIsDone) {
    FakeDriver served({"usb-1-2"});
    SlowListing slow(served);
    ServiceSetup setup;
    setup.classes.push_back({kClass, &slow});
    RunningService service(std::move(setup));
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    FakeDevice& device = served.device("usb-1-2");
    HANDLE file = OpenInstance("usb-1-2", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    device.SetSilent(true);
    BYTE reply[8] = {};
    DWORD waited = WAIT_FAILED;
    // The read's thread waits for it too: a thread's requests end with it, as on Windows.
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);  // while the listing below is under way
        const BYTE command[2] = {0x55, 0x01};
        DWORD moved = 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!WriteFile(file, command, sizeof command, nullptr, &overlapped)) {
            GetOverlappedResult(file, &overlapped, &moved, TRUE);
        }
        ResetEvent(overlapped.hEvent);
        ReadFile(file, reply, sizeof reply, nullptr, &overlapped);
        waited = WaitForSingleObject(overlapped.hEvent, 5000);
        CloseHandle(overlapped.hEvent);
    });
    EXPECT_EQ(ListedPaths().size(), 1u);
    // Answered once the listing has returned.
    ASSERT_TRUE(device.AwaitReads(1));
    device.SetSilent(false);
    reader.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(reply[0], 0x55);
    CloseHandle(file);
}

// A driver that has one instance more at each listing.
class GrowingList final : public winapi::Driver {
public:
    std::vector<std::string> ListInstances() override {
        const int count = ++listings;
        std::vector<std::string> names;
        for (int each = 1; each <= count; ++each) {
            names.push_back("usb-1-" + std::to_string(each + 1));
        }
        return names;
    }
    DWORD Open(const std::string& name, std::unique_ptr<winapi::DeviceFile>& file) override {
        return driver.Open(name, file);
    }

    FakeDriver driver{{"usb-1-2", "usb-1-3"}};
    std::atomic<int> listings{0};
};

// The program's first listing is answered by the one the client sent right behind its Hello,
// without a round trip of its own.
TEST(ClientTest, TheFirstListingIsAnsweredByTheOneSentWithTheHello) {
    GrowingList served;
    ServiceSetup setup;
    setup.classes.push_back({kClass, &served});
    RunningService service(std::move(setup));
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    EXPECT_EQ(ListedPaths(), std::vector<std::string>{winapi::DevicePath(kGuid, "usb-1-2")});
    EXPECT_EQ(served.listings, 1);
}

// When the program's first call is another, the listing sent with the Hello is not taken for
// a later listing, which asks the service anew.
TEST(ClientTest, AListingAfterAnotherFirstCallIsAskedAnew) {
    GrowingList served;
    ServiceSetup setup;
    setup.classes.push_back({kClass, &served});
    RunningService service(std::move(setup));
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    HANDLE file = OpenInstance("usb-1-2");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ListedPaths(), (std::vector<std::string>{winapi::DevicePath(kGuid, "usb-1-2"),
                                                       winapi::DevicePath(kGuid, "usb-1-3")}));
    EXPECT_EQ(served.listings, 2);
}

// A service that went while nothing was under way, and came back on the same socket: the next
// opening connects again instead of failing on the old connection.
TEST(ClientTest, AServiceThatWentWhileTheProgramWasIdleIsConnectedAgain) {
    FakeDriver served({"usb-1-2"});
    ListeningSocket listening(4);
    ::setenv("PELVANE_SOCKET", listening.path().c_str(), 1);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Server server(SetupFor(served));
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        std::thread serving([&] { server.Serve(listening.fd(), stop[0]); });
        HANDLE file = OpenInstance("usb-1-2");
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        const BYTE command[2] = {0x55, static_cast<BYTE>(run)};
        DWORD moved = 0;
        EXPECT_TRUE(WriteFile(file, command, sizeof command, &moved, nullptr));
        EXPECT_TRUE(CloseHandle(file));
        // The service stops with the program idle: its connection ends unseen.
        [[maybe_unused]] const ssize_t written = ::write(stop[1], "x", 1);
        serving.join();
        ::close(stop[0]);
        ::close(stop[1]);
    }
    EXPECT_EQ(served.device("usb-1-2").written().size(), 2u);
}

// No socket, or one that nobody answers on: the driver runs in the process, as without a
// service.
TEST(ClientTest, AMissingSocketMeansTheInProcessDriver) {
    InProcess local;
    ::setenv("PELVANE_SOCKET", "/nonexistent/pelvaned.sock", 1);
    EXPECT_EQ(ListedPaths(), std::vector<std::string>{winapi::DevicePath(kGuid, "local-0")});
}

TEST(ClientTest, ASocketNobodyAnswersOnMeansTheInProcessDriver) {
    InProcess local;
    char pattern[] = "/tmp/pelvane-dead-XXXXXX";
    const std::string path = std::string(::mkdtemp(pattern)) + "/socket";
    {
        // A service that died without systemd leaves its socket behind.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ::setenv("PELVANE_SOCKET", path.c_str(), 1);
    EXPECT_EQ(ListedPaths(), std::vector<std::string>{winapi::DevicePath(kGuid, "local-0")});
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// Refused, or no version in common: nothing is listed or opened, and the in-process driver is
// not used in its place.
TEST(ClientTest, ARefusingServiceGivesNothingAndNoFallback) {
    FakeDriver served({"usb-1-2"});
    ServiceSetup setup = SetupFor(served);
    setup.judge = [](int) { return Verdict{false, "not in the group pelvane"}; };
    RunningService service(std::move(setup));
    InProcess local;
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    EXPECT_TRUE(ListedPaths().empty());
    EXPECT_EQ(OpenInstance("local-0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(local.driver.open(), 0);
}

TEST(ClientTest, AServiceOfOnlyNewerVersionsGivesNothingAndNoFallback) {
    FakeDriver served({"usb-1-2"});
    ServiceSetup setup = SetupFor(served);
    setup.oldestVersion = ipc::kNewestVersion + 1;
    setup.newestVersion = ipc::kNewestVersion + 3;
    RunningService service(std::move(setup));
    InProcess local;
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    EXPECT_TRUE(ListedPaths().empty());
    EXPECT_EQ(OpenInstance("usb-1-2"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInstance("local-0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(served.open(), 0);
    EXPECT_EQ(local.driver.open(), 0);
}

// A service that goes while a request is under way, as a killed service does: the first
// connection at its first request, each later one at its second (its first is answered), so
// that a program that connects again is served once before the next loss. After `connections`
// connections, the last is served until its handle is closed.
class VanishingService {
public:
    explicit VanishingService(int connections) : listening_(4) {
        thread_ = std::thread([this, connections] {
            for (int connection = 0; connection < connections; ++connection) {
                Serve(::accept(listening_.fd(), nullptr, nullptr), connection == 0 ? 1 : 2,
                      connection == connections - 1);
            }
        });
    }
    ~VanishingService() {
        ::shutdown(listening_.fd(), SHUT_RDWR);
        thread_.join();
    }
    const std::string& path() const { return listening_.path(); }

private:
    static void Serve(int fd, int vanishAt, bool last) {
        if (fd < 0) {
            return;
        }
        std::vector<std::uint8_t> packet;
        int requests = 0;
        while (ipc::ReceivePacket(fd, packet, kBound) == ipc::ReceiveResult::Received) {
            ipc::Request request;
            ipc::Parse(packet, request);
            ipc::Reply reply;
            // The Hello, and the listing the client sends right behind it, are answered as begun.
            if (!StartReply(request, reply)) {
                switch (request.type) {
                    case ipc::MessageType::Open:
                        reply.type = ipc::MessageType::OpenReply;
                        reply.handle = 1;
                        break;
                    case ipc::MessageType::Close:
                        reply.type = ipc::MessageType::CloseReply;
                        break;
                    default:
                        if (++requests == vanishAt && !last) {
                            ::close(fd);
                            return;
                        }
                        reply.type = ipc::MessageType::Completion;
                        reply.bytes = request.type == ipc::MessageType::Write
                                          ? static_cast<std::uint32_t>(request.data.size())
                                          : 0;
                        break;
                }
            }
            ipc::SendPacket(fd, ipc::Encode(reply));
            if (last && request.type == ipc::MessageType::Close) {
                break;
            }
        }
        ::close(fd);
    }

    ListeningSocket listening_;
    std::thread thread_;
};

// Whatever request is under way when the service goes ends at once, and a new handle works
// once a service answers again.
TEST(ClientTest, TheServiceGoingEndsTheRequestUnderWayAndTheNextOpeningConnectsAgain) {
    enum class Kind { Read, Write, Control };
    VanishingService service(4);
    ::setenv("PELVANE_SOCKET", service.path().c_str(), 1);
    for (const Kind kind : {Kind::Read, Kind::Write, Kind::Control}) {
        SCOPED_TRACE(static_cast<int>(kind));
        HANDLE file = OpenInstance("usb-1-2");
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        BYTE buffer[8] = {};
        DWORD moved = 0;
        BOOL done = FALSE;
        switch (kind) {
            case Kind::Read:
                done = ReadFile(file, buffer, sizeof buffer, &moved, nullptr);
                break;
            case Kind::Write:
                done = WriteFile(file, buffer, sizeof buffer, &moved, nullptr);
                break;
            case Kind::Control:
                done = DeviceIoControl(file, 0x80942006, buffer, 8, buffer, 8, &moved, nullptr);
                break;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(CloseHandle(file));
        file = OpenInstance("usb-1-2");
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(WriteFile(file, buffer, sizeof buffer, &moved, nullptr));
        EXPECT_EQ(moved, 8u);
        EXPECT_TRUE(CloseHandle(file));
    }
}

}  // namespace
}  // namespace pelvane::service::test
