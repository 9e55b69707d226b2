// The service's core under a storm of programs at once, over the fake driver: programs that
// leave at once, die mid-Hello or mid-request, send garbage or oversized packets or never read
// their replies, while a well-behaved program goes on with its exchanges; and a SIGTERM in the
// middle of it. Run under ThreadSanitizer too.
#include "run_command.h"
#include "service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace pelvane::service::test {
namespace {

using ipc::MessageType;
using Clock = std::chrono::steady_clock;

// SIGTERM is left to the service's signalfd, as pelvaned's main does, in every thread this
// process starts: blocked before the first of them.
const bool kTermBlocked = [] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    return ::pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0;
}();

constexpr auto kStormTime = 2s;
constexpr int kHostileThreads = 24;
// The storm's programs and the well-behaved one.
constexpr int kClients = kHostileThreads + 1;
// A storm lasts kStormTime, and on a slow machine on until it has made this many connections
// (within kBound): a storm of about the same size wherever it runs.
constexpr int kStormConnections = 20 * kClients;
// The service's threads once nobody is connected: the one that runs Serve (the test's), the
// sharing's, the one that accepts and the one that waits for its turn to accept next.
constexpr int kIdleServiceThreads = 4;

// Threads and open descriptors of a process: this one, which runs the service, by default.
int ThreadCount(const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}
// The threads of this process before a service is started; a sanitizer's runtime starts one of
// its own with the process's second thread, which is started and ended first.
int ThreadsWithoutService() {
    std::thread([] {}).join();
    return ThreadCount();
}
int OpenDescriptors(const std::string& process = "self") {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + process + "/fd")) {
        ++count;
    }
    return count;
}

// Waits (bounded) until `condition` holds.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = Clock::now() + kBound;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Where the storm blows: the service's socket, the class it serves, an instance whose reads
// are answered after a write and one whose reads may stay unanswered.
struct Target {
    std::string path;
    ipc::ClassId classId = kClass;
    std::string answering = "usb-1-2";
    std::string silent = "usb-1-3";
};

// The server over the fake driver, stopped by SIGTERM through a signalfd as pelvaned is.
// "usb-1-2" answers every read with the last command; "usb-1-3" never answers a read.
class StormService {
public:
    StormService() {
        EXPECT_TRUE(kTermBlocked);
        driver_.device("usb-1-3").SetSilent(true);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        stop_ = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
        EXPECT_GE(stop_, 0);
        thread_ = std::thread([this] {
            server_.Serve(listening_->fd(), stop_);
            served_ = true;
        });
    }
    ~StormService() {
        if (thread_.joinable()) {
            Terminate();
            Join();
        }
        ::close(stop_);
    }
    StormService(const StormService&) = delete;
    StormService& operator=(const StormService&) = delete;

    const std::string& path() const { return path_; }
    Target target() const { return {path_}; }
    FakeDriver& driver() { return driver_; }

    void Terminate() { ::kill(::getpid(), SIGTERM); }

    // Whether Serve returned within the bound; the listening socket is closed then, so that
    // programs left in its queue learn at once that nobody will answer.
    bool AwaitServed() {
        const bool served = Eventually([this] { return served_.load(); });
        if (served) {
            Join();
        }
        return served;
    }

private:
    // A hold short enough for the storm to see devices held, let go of and taken again.
    ServiceSetup Setup() {
        ServiceSetup setup = SetupFor(driver_);
        setup.hold.time = 300ms;
        return setup;
    }

    void Join() {
        thread_.join();
        listening_.reset();
        // The signal stays pending for the process until taken: the next service would stop
        // at once.
        signalfd_siginfo taken{};
        [[maybe_unused]] const ssize_t got = ::read(stop_, &taken, sizeof taken);
    }

    FakeDriver driver_{{"usb-1-2", "usb-1-3"}};
    Server server_{Setup()};
    int stop_ = -1;
    std::unique_ptr<ListeningSocket> listening_ = std::make_unique<ListeningSocket>(64);
    const std::string path_ = listening_->path();
    std::atomic<bool> served_ = false;
    std::thread thread_;
};

// --- Hostile and dying programs: each behaviour is one connection, made and left.

int Connected(const std::string& path) {
    int fd = -1;
    int error = 0;
    ipc::Connect(path, fd, error);
    return fd;
}

bool SendNow(int fd, const std::vector<std::uint8_t>& packet) {
    return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(packet.size());
}

ipc::Request Message(MessageType type, std::uint32_t id, std::uint32_t handle = 0) {
    ipc::Request request;
    request.type = type;
    request.id = id;
    request.handle = handle;
    request.classId = kClass;
    request.oldestVersion = ipc::kOldestVersion;
    request.newestVersion = ipc::kNewestVersion;
    return request;
}

// The next reply that comes within `limit`, if any.
std::optional<ipc::Reply> Received(int fd, std::chrono::milliseconds limit = kBound) {
    std::vector<std::uint8_t> packet;
    if (ipc::ReceivePacket(fd, packet, limit) != ipc::ReceiveResult::Received) {
        return std::nullopt;
    }
    ipc::Reply reply;
    if (ipc::Parse(packet, reply) != ipc::ParseError::None) {
        return std::nullopt;
    }
    return reply;
}

// Admitted, with a handle on `instance`: its number, 0 when the service did not give one.
std::uint32_t Opened(int fd, const Target& target, const std::string& instance) {
    if (!SendNow(fd, ipc::Encode(Message(MessageType::Hello, 1)))) {
        return 0;
    }
    ipc::Request open = Message(MessageType::Open, 2);
    open.classId = target.classId;
    open.text = instance;
    if (!SendNow(fd, ipc::Encode(open))) {
        return 0;
    }
    const auto hello = Received(fd);
    const auto opened = Received(fd);
    return hello && opened && opened->type == MessageType::OpenReply ? opened->handle : 0;
}

struct Behaviour {
    const char* name;
    // Runs one program's connection; a message when the service answered it wrongly.
    std::function<std::string(const Target& target, std::mt19937& random)> run;
};

std::vector<Behaviour> Behaviours() {
    return {
        {"ConnectsAndLeaves",
         [](const Target& target, std::mt19937&) {
             ::close(Connected(target.path));
             return std::string();
         }},
        {"DiesMidHello",
         [](const Target& target, std::mt19937& random) {
             const int fd = Connected(target.path);
             std::vector<std::uint8_t> hello = ipc::Encode(Message(MessageType::Hello, 1));
             if (random() % 2 == 0) {
                 hello.resize(random() % hello.size());  // half a Hello
             }
             SendNow(fd, hello);
             ::close(fd);
             return std::string();
         }},
        {"DiesMidRequest",
         [](const Target& target, std::mt19937& random) {
             const int fd = Connected(target.path);
             const std::string& instance = random() % 2 == 0 ? target.answering : target.silent;
             if (const std::uint32_t handle = Opened(fd, target, instance)) {
                 ipc::Request write = Message(MessageType::Write, 3, handle);
                 write.data = {0xEE, static_cast<std::uint8_t>(random())};
                 ipc::Request read = Message(MessageType::Read, 4, handle);
                 read.length = 8;
                 ipc::Request control = Message(MessageType::Control, 5, handle);
                 control.code = kConfigure;
                 control.data.assign(260, 0);
                 SendNow(fd, ipc::Encode(write));
                 SendNow(fd, ipc::Encode(read));
                 SendNow(fd, ipc::Encode(control));
                 std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
             }
             ::close(fd);
             return std::string();
         }},
        {"SendsGarbage",
         [](const Target& target, std::mt19937& random) {
             const int fd = Connected(target.path);
             for (int i = 0; i < 8; ++i) {
                 std::vector<std::uint8_t> garbage(random() % 200);
                 for (std::uint8_t& byte : garbage) {
                     byte = static_cast<std::uint8_t>(random());
                 }
                 if (garbage.size() >= 2 && random() % 2 == 0) {
                     garbage[0] = static_cast<std::uint8_t>(1 + random() % 9);  // a known type
                     garbage[1] = 0;
                 }
                 if (i == 4) {
                     garbage = ipc::Encode(Message(MessageType::Hello, 1));
                 }
                 SendNow(fd, garbage);
             }
             // Whatever comes back is an answer the protocol knows.
             std::string wrong;
             std::vector<std::uint8_t> packet;
             ipc::Reply reply;
             while (ipc::ReceivePacket(fd, packet, 20ms) == ipc::ReceiveResult::Received) {
                 if (ipc::Parse(packet, reply) != ipc::ParseError::None) {
                     wrong = "an answer that does not parse";
                 }
             }
             ::close(fd);
             return wrong;
         }},
        {"SendsOversizedPackets",
         [](const Target& target, std::mt19937& random) {
             const int fd = Connected(target.path);
             const int room = 1 << 20;
             ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
             std::vector<std::uint8_t> packet = ipc::Encode(Message(MessageType::Write, 9, 1));
             packet.resize(ipc::kMaxMessageSize + 1 + random() % 100000, 0xAB);
             std::string wrong;
             if (SendNow(fd, packet)) {
                 const auto reply = Received(fd);
                 if (!reply || reply->type != MessageType::ErrorReply ||
                     reply->error != ERROR_BAD_LENGTH || reply->id != 9) {
                     wrong = "an oversized packet was not refused with ERROR_BAD_LENGTH";
                 }
             }
             ::close(fd);
             return wrong;
         }},
        {"NeverReadsItsReplies",
         [](const Target& target, std::mt19937& random) {
             const int fd = Connected(target.path);
             SendNow(fd, ipc::Encode(Message(MessageType::Hello, 1)));
             // Fewer requests than the unread replies that end a connection, or far more.
             const bool tooMany = random() % 2 == 0;
             const int count = tooMany ? 3000 : 200 + static_cast<int>(random() % 700);
             int sent = 0;
             bool slow = false;  // the service, on a loaded machine, read too slowly to tell
             for (int id = 2; id < count; ++id, ++sent) {
                 pollfd writable{fd, POLLOUT, 0};
                 const int ready = ::poll(&writable, 1, 1000);
                 slow = ready == 0;
                 if (ready != 1 ||
                     !SendNow(fd, ipc::Encode(Message(MessageType::ListInstances,
                                                      static_cast<std::uint32_t>(id))))) {
                     break;  // the service ended the connection, or is slow
                 }
             }
             std::string wrong;
             if (tooMany && !slow) {
                 // Over 1024 replies left unread: the service ends the connection, so what
                 // comes ends with its end, not with a silence.
                 std::vector<std::uint8_t> packet;
                 int replies = 0;
                 ipc::ReceiveResult got = ipc::ReceiveResult::Received;
                 while ((got = ipc::ReceivePacket(fd, packet, kBound)) ==
                        ipc::ReceiveResult::Received) {
                     ++replies;
                 }
                 if (got == ipc::ReceiveResult::TimedOut || replies >= sent) {
                     wrong = "a program that left " + std::to_string(sent) +
                             " replies unread was not disconnected";
                 }
             } else {
                 std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
             }
             ::close(fd);
             return wrong;
         }},
        {"HoldsAReadAndLeaves",
         [](const Target& target, std::mt19937& random) {
             const int fd = Connected(target.path);
             if (const std::uint32_t handle = Opened(fd, target, target.silent)) {
                 ipc::Request read = Message(MessageType::Read, 3, handle);
                 read.length = 64;
                 SendNow(fd, ipc::Encode(read));
                 std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
             }
             ::close(fd);
             return std::string();
         }},
    };
}

// Hostile programs on many threads, each running the behaviours in a random order until told
// to stop; what the service answered wrongly is kept.
class Storm {
public:
    // Every behaviour, or only those named in `only`.
    explicit Storm(const Target& target, std::vector<std::string> only = {}) {
        std::vector<Behaviour> behaviours;
        for (Behaviour& behaviour : Behaviours()) {
            if (only.empty() || std::find(only.begin(), only.end(), behaviour.name) != only.end()) {
                behaviours.push_back(std::move(behaviour));
            }
        }
        EXPECT_FALSE(behaviours.empty());
        for (int i = 0; i < kHostileThreads; ++i) {
            threads_.emplace_back([this, target, i, behaviours] {
                std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
                while (!stopping_ && !behaviours.empty()) {
                    const Behaviour& behaviour = behaviours[random() % behaviours.size()];
                    const std::string wrong = behaviour.run(target, random);
                    ++connections_;
                    if (!wrong.empty()) {
                        std::lock_guard lock(mutex_);
                        wrong_.push_back(std::string(behaviour.name) + ": " + wrong);
                    }
                }
            });
        }
    }
    ~Storm() { End(); }
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;

    void End() {
        stopping_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    std::vector<std::string> wrong() {
        std::lock_guard lock(mutex_);
        return wrong_;
    }
    int connections() const { return connections_; }

private:
    std::atomic<bool> stopping_ = false;
    std::atomic<int> connections_ = 0;
    std::mutex mutex_;
    std::vector<std::string> wrong_;
    std::vector<std::thread> threads_;
};

// The well-behaved program: again and again it connects, opens the module, writes a command
// and reads its reply, and closes, until told to stop. Every answer must come within the
// bound and be its own.
class WellBehaved {
public:
    explicit WellBehaved(const std::string& path, bool serviceStops = false)
        : thread_([this, path, serviceStops] { Run(path, serviceStops); }) {}
    ~WellBehaved() { End(); }
    WellBehaved(const WellBehaved&) = delete;
    WellBehaved& operator=(const WellBehaved&) = delete;

    void End() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int rounds() const { return rounds_; }
    const std::vector<std::string>& wrong() const { return wrong_; }

private:
    void Run(const std::string& path, bool serviceStops) {
        while (!stopping_) {
            const std::string wrong = Round(path, rounds_);
            if (!wrong.empty()) {
                // Once the service stops, a round may end with the connection: that is no
                // fault. A reply that never comes, or another's, is.
                if (serviceStops && wrong == kEnded) {
                    return;
                }
                wrong_.push_back("round " + std::to_string(rounds_) + ": " + wrong);
                if (wrong_.size() >= 5) {
                    return;
                }
            }
            ++rounds_;
        }
    }

    // One connection's exchanges: "" when all went right, kEnded when the service ended it.
    static constexpr const char* kEnded = "ended by the service (closed, or cancelled)";
    static std::string Round(const std::string& path, int round) {
        const int fd = Connected(path);
        if (fd < 0) {
            return kEnded;
        }
        std::uint32_t id = 0;
        std::string wrong;
        const auto call = [&](ipc::Request request,
                              MessageType answer) -> std::optional<ipc::Reply> {
            request.id = ++id;
            if (!wrong.empty()) {
                return std::nullopt;
            }
            if (!ipc::SendPacket(fd, ipc::Encode(request))) {
                wrong = kEnded;
                return std::nullopt;
            }
            std::vector<std::uint8_t> packet;
            const ipc::ReceiveResult got = ipc::ReceivePacket(fd, packet, kBound);
            ipc::Reply reply;
            if (got == ipc::ReceiveResult::Closed) {
                wrong = kEnded;
            } else if (got != ipc::ReceiveResult::Received) {
                wrong = "no answer within the bound to a request of type " +
                        std::to_string(static_cast<int>(request.type));
            } else if (ipc::Parse(packet, reply) != ipc::ParseError::None || reply.type != answer ||
                       reply.id != request.id) {
                wrong = "the answer to request " + std::to_string(request.id) +
                        " is not its own (type " + std::to_string(static_cast<int>(reply.type)) +
                        ", id " + std::to_string(reply.id) + ")";
            } else {
                return reply;
            }
            return std::nullopt;
        };
        const auto hello = call(Message(MessageType::Hello, 0), MessageType::HelloReply);
        ipc::Request open = Message(MessageType::Open, 0);
        open.text = "usb-1-2";
        const auto opened = call(open, MessageType::OpenReply);
        if (opened && opened->error != ERROR_SUCCESS) {
            wrong = "open failed: " + std::to_string(opened->error);
        }
        const std::uint32_t handle = opened ? opened->handle : 0;
        const std::vector<std::uint8_t> command{0x55, 0xAA, static_cast<std::uint8_t>(round),
                                                static_cast<std::uint8_t>(round >> 8)};
        ipc::Request write = Message(MessageType::Write, 0, handle);
        write.data = command;
        const auto written = call(write, MessageType::Completion);
        if (written && written->error == ERROR_OPERATION_ABORTED) {
            wrong = kEnded;  // a stopping service cancels what is under way
        } else if (written &&
                   (written->error != ERROR_SUCCESS || written->bytes != command.size())) {
            wrong = "the write failed: " + std::to_string(written->error);
        }
        ipc::Request read = Message(MessageType::Read, 0, handle);
        read.length = 8;
        const auto reply = call(read, MessageType::Completion);
        if (reply && reply->error == ERROR_OPERATION_ABORTED) {
            wrong = kEnded;
        } else if (reply && (reply->error != ERROR_SUCCESS || reply->data != command)) {
            wrong = "the read did not take this program's own reply";
        }
        if (round % 8 == 0) {
            call(Message(MessageType::Query, 0), MessageType::QueryReply);
        }
        call(Message(MessageType::Close, 0, handle), MessageType::CloseReply);
        ::close(fd);
        return hello ? wrong : (wrong.empty() ? kEnded : wrong);
    }

    std::atomic<bool> stopping_ = false;
    std::atomic<int> rounds_ = 0;
    std::vector<std::string> wrong_;
    std::thread thread_;
};

// Samples a process's threads and descriptors while the storm runs: the most seen.
struct Peak {
    std::string process = "self";
    int threads = 0;
    int descriptors = 0;
    void Sample() {
        threads = std::max(threads, ThreadCount(process));
        descriptors = std::max(descriptors, OpenDescriptors(process));
    }
};

// Samples `peak` while `storm` runs: for kStormTime, and then until the storm has made
// kStormConnections connections, within kBound.
void SampleThrough(const Storm& storm, Peak& peak) {
    const auto start = Clock::now();
    while (Clock::now() < start + kStormTime ||
           (storm.connections() < kStormConnections && Clock::now() < start + kBound)) {
        peak.Sample();
        std::this_thread::sleep_for(10ms);
    }
}

std::string Joined(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& line : lines) {
        text << line << "\n";
    }
    return text.str();
}

// Waves of programs that leave all at once while others connect: once each wave is over, the
// threads that served them have gone but the one that accepts and one that waits to accept
// next, however the ends of the connections and the start of a thread to accept crossed.
TEST(ServiceStressTest, AfterAWaveOfProgramsLeavingAtOnceOnlyOneThreadWaitsToAccept) {
    constexpr int kWave = 16;
    const int withoutService = ThreadsWithoutService();
    StormService service;
    for (int wave = 0; wave < 100; ++wave) {
        std::vector<std::unique_ptr<RawClient>> leaving;
        for (int i = 0; i < kWave; ++i) {
            leaving.push_back(std::make_unique<RawClient>(service.path()));
            ASSERT_EQ(leaving.back()->Hello().admission, ipc::Admission::Admitted);
        }
        std::atomic<bool> left = false;
        std::thread coming([&] {
            do {
                RawClient client(service.path());
                client.Hello();
            } while (!left);
        });
        leaving.clear();
        left = true;
        coming.join();
        ASSERT_TRUE(Eventually([&] {
            return ThreadCount() <= withoutService + kIdleServiceThreads;
        })) << "wave "
            << wave << ": " << ThreadCount() - withoutService << " threads of the service";
    }
}

// Through the storm the well-behaved program is served, every time with its own replies; the
// service's threads and descriptors come back down once the storm is over.
TEST(ServiceStressTest, AWellBehavedProgramIsServedThroughAStormOfHostileAndDyingOnes) {
    const int withoutService = ThreadsWithoutService();
    StormService service;
    // One program first, so that the threads that wait to accept are there before counting.
    {
        WellBehaved once(service.path());
        ASSERT_TRUE(Eventually([&] { return once.rounds() > 0; }));
    }
    ASSERT_TRUE(Eventually([&] { return service.driver().open() == 0; }));
    const int threadsBefore = ThreadCount();
    const int descriptorsBefore = OpenDescriptors();

    Peak peak;
    int connections = 0;
    {
        Storm storm(service.target());
        WellBehaved program(service.path());
        SampleThrough(storm, peak);
        program.End();
        storm.End();
        connections = storm.connections();
        EXPECT_GT(program.rounds(), 0);
        EXPECT_TRUE(program.wrong().empty()) << Joined(program.wrong());
        EXPECT_TRUE(storm.wrong().empty()) << Joined(storm.wrong());
        std::printf(
            "connections: %d of the storm, %d of the well-behaved program; peak threads %d "
            "(from %d), descriptors %d (from %d)\n",
            connections, program.rounds(), peak.threads, threadsBefore, peak.descriptors,
            descriptorsBefore);
    }
    // The peaks are printed, not judged: how many threads and sockets of connections just
    // ended are still ending at a moment depends on how loaded the machine is. What is judged
    // is that none is left once the storm is over.
    EXPECT_GE(connections, 10 * kClients);
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= withoutService + kIdleServiceThreads; }))
        << ThreadCount() - withoutService << " threads of the service";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptorsBefore; }))
        << OpenDescriptors() << " descriptors, " << descriptorsBefore << " before the storm";
    EXPECT_TRUE(Eventually([&] { return service.driver().open() == 0; }));
    // And it still serves.
    WellBehaved after(service.path());
    EXPECT_TRUE(Eventually([&] { return after.rounds() > 2; }));
    after.End();
    EXPECT_TRUE(after.wrong().empty()) << Joined(after.wrong());
}

// SIGTERM in the middle of the storm: every request under way ends with its completion, every
// handle is let go of, and the service returns within the bound, its threads and descriptors
// gone with it.
TEST(ServiceStressTest, SigtermInTheMiddleOfAStormEndsEveryRequestAndReturns) {
    const int threadsBefore = ThreadsWithoutService();
    const int descriptorsBefore = OpenDescriptors();
    {
        StormService service;
        Storm storm(service.target());
        WellBehaved program(service.path(), true);
        // A program with a read under way that the device never answers.
        RawClient waiting(service.path());
        ASSERT_EQ(waiting.Hello().admission, ipc::Admission::Admitted);
        const ipc::Reply opened = waiting.Open("usb-1-3");
        ASSERT_EQ(opened.error, ERROR_SUCCESS);
        const std::uint32_t read = waiting.Start(MessageType::Read, opened.handle, {}, 8);
        ASSERT_TRUE(service.driver().device("usb-1-3").AwaitReads(1));
        std::this_thread::sleep_for(kStormTime / 2);

        service.Terminate();
        const ipc::Reply ended = waiting.ReplyTo(read);
        EXPECT_EQ(ended.type, MessageType::Completion);
        EXPECT_EQ(ended.error, ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(service.AwaitServed());
        storm.End();
        program.End();
        EXPECT_TRUE(program.wrong().empty()) << Joined(program.wrong());
        EXPECT_EQ(service.driver().open(), 0);
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }))
        << ThreadCount() << " threads, " << threadsBefore << " before the service";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptorsBefore; }))
        << OpenDescriptors() << " descriptors, " << descriptorsBefore << " before the service";
}

// --- pelvaned itself, on the virtual module: its own threads and descriptors, its exit status.

// `virtual-module -- pelvaned --socket PATH` in a process group of its own, killed whatever
// happens; the shell between them leaves pelvaned's pid and, once it has ended, its status.
class PelvanedOnModule {
public:
    PelvanedOnModule() {
        char pattern[] = "/tmp/pelvaned-stress-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        socket_ = directory_ + "/pelvaned.sock";
        std::vector<std::string> environment{"SERVICE=" PELVANED, "SOCKET=" + socket_,
                                             "PIDFILE=" + directory_ + "/pid",
                                             "STATUSFILE=" + directory_ + "/status"};
        for (char** each = environ; *each != nullptr; ++each) {
            environment.emplace_back(*each);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const std::string log = directory_ + "/log";
        // Everything the child needs is made before the fork: this process has threads.
        // pelvaned's own exit status is kept: the module's may tell of the module itself.
        const char* argv[] = {
            VIRTUAL_MODULE,
            "--",
            "/bin/sh",
            "-c",
            "\"$SERVICE\" --socket \"$SOCKET\" --hold 300 & echo $! > \"$PIDFILE\"; "
            "wait $!; echo $? > \"$STATUSFILE\"",
            nullptr};
        module_ = ::fork();
        if (module_ == 0) {
            // This process's threads block SIGTERM, which the module passes on to pelvaned.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
        ::setpgid(module_, module_);
        EXPECT_TRUE(Eventually([this] {
            const int fd = Connected(socket_);
            ::close(fd);
            return fd >= 0 && ServicePid() > 0;
        })) << Log();
    }
    ~PelvanedOnModule() {
        if (module_ > 0) {
            ::kill(-module_, SIGKILL);
            ::waitpid(module_, nullptr, 0);
        }
        std::filesystem::remove_all(directory_);
    }
    PelvanedOnModule(const PelvanedOnModule&) = delete;
    PelvanedOnModule& operator=(const PelvanedOnModule&) = delete;

    const std::string& socket() const { return socket_; }
    pid_t ServicePid() const {
        std::ifstream in(directory_ + "/pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    std::string Log() const {
        std::ifstream in(directory_ + "/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // SIGTERM to pelvaned: its exit status, or -1 when it did not end within the bound.
    int Terminate() {
        ::kill(ServicePid(), SIGTERM);
        int status = -1;
        Eventually([&] {
            std::ifstream in(directory_ + "/status");
            return static_cast<bool>(in >> status);
        });
        return status;
    }

private:
    std::string directory_;
    std::string socket_;
    pid_t module_ = -1;
};

// The module as pelvaned offers it: the class it serves and the module's instance.
std::optional<Target> ModuleTarget(const std::string& socket) {
    RawClient client(socket);
    const ipc::Reply hello = client.Hello();
    if (hello.classes.empty()) {
        return std::nullopt;
    }
    ipc::Request list = Message(MessageType::ListInstances, client.NextId());
    list.classId = hello.classes.front();
    client.Send(list);
    const ipc::Reply listed = client.ReplyTo(list.id);
    if (listed.names.empty()) {
        return std::nullopt;
    }
    return Target{socket, hello.classes.front(), listed.names.front(), listed.names.front()};
}

// The library's own program, again and again: it opens the module, switches it and closes it;
// every run must succeed until told to stop.
class LibraryProgram {
public:
    explicit LibraryProgram(const std::string& socket)
        : thread_([this, socket] {
              while (!stopping_) {
                  const std::string mask = std::to_string(rounds_ % 16);
                  const e2e::CommandResult run =
                      e2e::RunCommand({PELVANE_CLIENT, "open", "send", mask, "close"}, kBound,
                                      {"PELVANE_SOCKET=" + socket});
                  if (stopping_) {
                      break;  // the service may be stopping under it
                  }
                  if (run.status != 0 || run.output.find("open true") == std::string::npos ||
                      run.output.find("send " + mask + " true") == std::string::npos) {
                      std::lock_guard lock(mutex_);
                      wrong_.push_back(run.output);
                  }
                  ++rounds_;
              }
          }) {}
    ~LibraryProgram() { End(); }
    LibraryProgram(const LibraryProgram&) = delete;
    LibraryProgram& operator=(const LibraryProgram&) = delete;

    void End() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int rounds() const { return rounds_; }
    std::vector<std::string> wrong() {
        std::lock_guard lock(mutex_);
        return wrong_;
    }

private:
    std::atomic<bool> stopping_ = false;
    std::atomic<int> rounds_ = 0;
    std::mutex mutex_;
    std::vector<std::string> wrong_;
    std::thread thread_;
};

// pelvaned through a storm, then a SIGTERM in the middle of another: the library's program is
// served throughout, pelvaned's threads and descriptors come back down after the first storm,
// and the SIGTERM ends every request (a read under way gets its completion) and pelvaned
// exits with status 0 within the bound.
TEST(PelvanedStressTest, ServesThroughAStormAndExitsZeroOnSigtermInTheMiddleOfOne) {
    PelvanedOnModule service;
    const std::optional<Target> target = ModuleTarget(service.socket());
    ASSERT_TRUE(target) << service.Log();
    const std::string pid = std::to_string(service.ServicePid());
    {
        LibraryProgram once(service.socket());
        ASSERT_TRUE(Eventually([&] { return once.rounds() > 0; }));
        once.End();
        EXPECT_TRUE(once.wrong().empty()) << Joined(once.wrong());
    }
    // Once the first program has been served: the threads that wait to accept are there. The
    // driver's task queue starts its thread when first needed (driver/task_queue.h), which
    // the storm may be the first to do: one thread more is not a leak.
    const int threadsBefore = ThreadCount(pid) + 1;
    const int descriptorsBefore = OpenDescriptors(pid);
    Peak peak{pid};
    int connections = 0;
    {
        Storm storm(*target);
        LibraryProgram program(service.socket());
        SampleThrough(storm, peak);
        program.End();
        storm.End();
        connections = storm.connections();
        EXPECT_GT(program.rounds(), 0);
        EXPECT_TRUE(program.wrong().empty()) << Joined(program.wrong()) << service.Log();
        EXPECT_TRUE(storm.wrong().empty()) << Joined(storm.wrong());
        std::printf(
            "connections: %d of the storm, %d runs of the library's program; pelvaned's peak "
            "threads %d (from %d), descriptors %d (from %d)\n",
            connections, program.rounds(), peak.threads, threadsBefore, peak.descriptors,
            descriptorsBefore);
    }
    // The peaks are printed, not judged (see the storm in the service's process above).
    EXPECT_GE(connections, 10 * kClients);
    EXPECT_TRUE(Eventually([&] { return ThreadCount(pid) <= threadsBefore; }))
        << ThreadCount(pid) << " threads, " << threadsBefore << " before the storm";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) <= descriptorsBefore; }))
        << OpenDescriptors(pid) << " descriptors, " << descriptorsBefore << " before the storm";

    Storm storm(*target);
    LibraryProgram program(service.socket());
    RawClient waiting(service.socket());
    ASSERT_EQ(waiting.Hello().admission, ipc::Admission::Admitted);
    ipc::Request open = Message(MessageType::Open, waiting.NextId());
    open.classId = target->classId;
    open.text = target->silent;
    waiting.Send(open);
    const ipc::Reply opened = waiting.ReplyTo(open.id);
    ASSERT_EQ(opened.error, ERROR_SUCCESS);
    // A read with no command before it: the module has nothing to answer.
    const std::uint32_t read = waiting.Start(MessageType::Read, opened.handle, {}, 8);
    std::this_thread::sleep_for(kStormTime / 2);
    EXPECT_EQ(service.Terminate(), 0) << service.Log();
    const ipc::Reply ended = waiting.ReplyTo(read);
    EXPECT_EQ(ended.type, MessageType::Completion);
    EXPECT_NE(service.Log().find("pelvaned: stopped"), std::string::npos) << service.Log();
    program.End();
    storm.End();
}

}  // namespace
}  // namespace pelvane::service::test
