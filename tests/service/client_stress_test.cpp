// Many threads of one program on the service client at once, each with its own mix of calls on
// its own handles: every request ends, each completion reaches its own request, and nothing is
// left behind (handles, descriptors, threads); and the hand-offs between them that such mixes
// hit only now and then, each made to happen. Run under ThreadSanitizer too.
#include "service_fixture.h"

#include <pelvane/io_manager.h>
#include <pelvane/winapi_testing.h>
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

namespace pelvane::service::test {
namespace {

// kClass as a GUID, as the client names it.
constexpr GUID kGuid = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};

constexpr DWORD kBoundMs = 10000;    // generous: only a fault makes a wait last this long
constexpr DWORD kInfo = 0x8094206C;  // a control request the fake device answers at once
constexpr int kRounds = 200;

// A program chooses its service once: every test of this process, and every repetition of it,
// is served on this one socket (removed at exit).
ListeningSocket& Listening() {
    static ListeningSocket listening(16);
    return listening;
}

HANDLE OpenInstance(const std::string& name, DWORD flags) {
    return CreateFileA(winapi::DevicePath(kGuid, name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

std::size_t ListedCount() {
    HDEVINFO set =
        SetupDiGetClassDevsA(&kGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return 0;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    std::size_t count = 0;
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &kGuid, static_cast<DWORD>(count), &data)) {
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

template <typename Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// A request's record, with a manual-reset event of its own or none, made afresh for each request.
class Record {
public:
    explicit Record(bool withEvent = true)
        : event_(withEvent ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr) {}
    ~Record() {
        if (!Ended()) {
            // The request still writes the record: the test cannot go on safely.
            std::fprintf(stderr, "a request outlived its record\n");
            std::abort();
        }
        if (event_ != nullptr) {
            CloseHandle(event_);
        }
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    OVERLAPPED* Fresh() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_;
        return &overlapped_;
    }
    OVERLAPPED& overlapped() { return overlapped_; }
    HANDLE event() const { return event_; }
    // Read without a call, as a program that only looks at the record; atomic as the layer
    // writes it.
    bool Ended() {
        return std::atomic_ref<ULONG_PTR>(overlapped_.Internal).load() != STATUS_PENDING;
    }

private:
    const HANDLE event_;
    OVERLAPPED overlapped_{};
};

// The call's result, as a request that has ended or is under way.
bool Started(BOOL result) {
    return result != FALSE || GetLastError() == ERROR_IO_PENDING;
}

// How a thread waits for its overlapped request.
enum class Wait { Event, Result, Poll };

struct Outcome {
    bool ended = false;
    DWORD error = ERROR_SUCCESS;
    DWORD moved = 0;
};

Outcome Await(HANDLE file, Record& record, Wait how) {
    Outcome outcome;
    if (how == Wait::Event && WaitForSingleObject(record.event(), kBoundMs) != WAIT_OBJECT_0) {
        return outcome;
    }
    if (how == Wait::Poll) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!GetOverlappedResult(file, &record.overlapped(), &outcome.moved, FALSE) &&
               GetLastError() == ERROR_IO_INCOMPLETE) {
            if (std::chrono::steady_clock::now() > until) {
                return outcome;
            }
            std::this_thread::sleep_for(50us);
        }
    }
    // Waits for it unless it has ended (with Wait::Result, with or without an event).
    outcome.ended = true;
    outcome.error = GetOverlappedResult(file, &record.overlapped(), &outcome.moved, TRUE)
                        ? ERROR_SUCCESS
                        : GetLastError();
    return outcome;
}

// One thread of the program, on a device of its own: its overlapped handle, and where it is,
// for a report when it hangs.
struct Worker {
    int index = 0;
    std::string instance;
    int round = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::atomic<const char*> step{"starting"};
    int opened = 1;  // handles it opened in all, the overlapped one included

    // A command no other worker, round or step writes: its reply shows whose it is.
    std::vector<BYTE> Command(BYTE salt) const {
        return {static_cast<BYTE>(index), static_cast<BYTE>(round), static_cast<BYTE>(round >> 8),
                salt};
    }
};

// Writes a command on the worker's overlapped handle and reads its reply, each waited `how`.
void Exchange(Worker& worker, Wait how, bool withEvent) {
    worker.step = "exchange";
    Record record(withEvent);
    const std::vector<BYTE> command = worker.Command(0x10 + static_cast<BYTE>(how));
    EXPECT_TRUE(Started(WriteFile(worker.file, command.data(), 4, nullptr, record.Fresh())));
    Outcome wrote = Await(worker.file, record, how);
    EXPECT_TRUE(wrote.ended);
    EXPECT_EQ(wrote.error, ERROR_SUCCESS);
    EXPECT_EQ(wrote.moved, 4u);
    BYTE reply[8] = {};
    EXPECT_TRUE(Started(ReadFile(worker.file, reply, sizeof reply, nullptr, record.Fresh())));
    Outcome read = Await(worker.file, record, how);
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.error, ERROR_SUCCESS);
    ASSERT_EQ(read.moved, 4u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 4), command);
}

void OverlappedControl(Worker& worker) {
    worker.step = "overlapped control";
    Record record;
    BYTE info[12] = {};
    EXPECT_TRUE(Started(DeviceIoControl(worker.file, kInfo, nullptr, 0, info, sizeof info, nullptr,
                                        record.Fresh())));
    EXPECT_EQ(Await(worker.file, record, Wait::Event).error, ERROR_SUCCESS);
}

// A handle of its own without overlap, each call waiting for its request.
void Synchronous(Worker& worker) {
    worker.step = "synchronous";
    HANDLE file = OpenInstance(worker.instance, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ++worker.opened;
    BYTE info[12] = {};
    DWORD moved = 0;
    EXPECT_TRUE(DeviceIoControl(file, kInfo, nullptr, 0, info, sizeof info, &moved, nullptr));
    const std::vector<BYTE> command = worker.Command(0x20);
    EXPECT_TRUE(WriteFile(file, command.data(), 4, &moved, nullptr));
    EXPECT_EQ(moved, 4u);
    BYTE reply[8] = {};
    EXPECT_TRUE(ReadFile(file, reply, sizeof reply, &moved, nullptr));
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 4), command);
    EXPECT_TRUE(CloseHandle(file));
}

// A read whose wait gives up before its reply, left without any further call: it still ends,
// with the reply the next write brings.
void GivenUpRead(Worker& worker) {
    worker.step = "given-up read";
    Record read;
    BYTE reply[8] = {};
    EXPECT_TRUE(Started(ReadFile(worker.file, reply, sizeof reply, nullptr, read.Fresh())));
    EXPECT_EQ(WaitForSingleObject(read.event(), 1), WAIT_TIMEOUT);
    Record write;
    const std::vector<BYTE> command = worker.Command(0x30);
    EXPECT_TRUE(Started(WriteFile(worker.file, command.data(), 4, nullptr, write.Fresh())));
    EXPECT_EQ(Await(worker.file, write, Wait::Event).moved, 4u);
    worker.step = "given-up read, looking at its record";
    ASSERT_TRUE(Eventually([&] { return read.Ended(); }));
    DWORD moved = 0;
    EXPECT_TRUE(GetOverlappedResult(worker.file, &read.overlapped(), &moved, FALSE));
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 4), command);
}

// A read no reply waits for, cancelled by its own thread.
void CancelledRead(Worker& worker) {
    worker.step = "cancelled read";
    Record record;
    BYTE reply[8] = {};
    EXPECT_TRUE(Started(ReadFile(worker.file, reply, sizeof reply, nullptr, record.Fresh())));
    // As the library's transfers that time out: a wait that gives up, then the cancel.
    if (worker.round % 2 == 0) {
        EXPECT_EQ(WaitForSingleObject(record.event(), 1), WAIT_TIMEOUT);
    }
    EXPECT_TRUE(CancelIo(worker.file));
    const Outcome read =
        Await(worker.file, record, worker.round % 4 < 2 ? Wait::Event : Wait::Result);
    EXPECT_EQ(read.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(read.moved, 0u);
}

// A handle of its own closed under a read: the read ends cancelled, whoever reads its end.
void ClosedUnderRead(Worker& worker) {
    worker.step = "closed under a read";
    HANDLE file = OpenInstance(worker.instance, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ++worker.opened;
    Record record;
    BYTE reply[8] = {};
    EXPECT_TRUE(Started(ReadFile(file, reply, sizeof reply, nullptr, record.Fresh())));
    if (worker.round % 2 == 0) {
        EXPECT_EQ(WaitForSingleObject(record.event(), 1), WAIT_TIMEOUT);
    }
    EXPECT_TRUE(CloseHandle(file));
    ASSERT_EQ(WaitForSingleObject(record.event(), kBoundMs), WAIT_OBJECT_0);
    DWORD moved = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &record.overlapped(), &moved, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

// A thread that starts a read and ends with it under way (after a wait that gave up, every
// other round): the read ends cancelled.
void ThreadEndsUnderRead(Worker& worker) {
    worker.step = "thread ends under a read";
    Record record;
    BYTE reply[8] = {};
    std::thread([&] {
        EXPECT_TRUE(Started(ReadFile(worker.file, reply, sizeof reply, nullptr, record.Fresh())));
        if (worker.round % 2 == 0) {
            EXPECT_EQ(WaitForSingleObject(record.event(), 1), WAIT_TIMEOUT);
        }
    }).join();
    const Outcome read = Await(worker.file, record, Wait::Event);
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.error, ERROR_OPERATION_ABORTED);
}

// A read that another thread's write answers, that thread sending a control request first on
// a handle of its own: the control request ends while this thread waits for its read.
void ReadAnsweredByAnotherThread(Worker& worker) {
    worker.step = "read answered by another thread";
    Record record;
    BYTE reply[8] = {};
    EXPECT_TRUE(Started(ReadFile(worker.file, reply, sizeof reply, nullptr, record.Fresh())));
    const std::vector<BYTE> command = worker.Command(0x40);
    ++worker.opened;
    std::thread answering([&] {
        HANDLE file = OpenInstance(worker.instance, 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        BYTE info[12] = {};
        DWORD moved = 0;
        EXPECT_TRUE(DeviceIoControl(file, kInfo, nullptr, 0, info, sizeof info, &moved, nullptr));
        EXPECT_TRUE(WriteFile(file, command.data(), 4, &moved, nullptr));
        EXPECT_TRUE(CloseHandle(file));
    });
    const Outcome read = Await(worker.file, record, Wait::Event);
    answering.join();
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.moved, 4u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 4), command);
}

// A listing, and a handle opened and closed at once.
void ListOpenClose(Worker& worker, std::size_t instances) {
    worker.step = "list, open, close";
    EXPECT_EQ(ListedCount(), instances);
    HANDLE file = OpenInstance(worker.instance, worker.round % 2 == 0 ? FILE_FLAG_OVERLAPPED : 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ++worker.opened;
    EXPECT_TRUE(CloseHandle(file));
}

// An exchange while the service may go: each request ends, with what it was asked for or with
// an error that says the service went. False when it went.
bool ExchangeUnlessTheServiceWent(Worker& worker, Wait how) {
    worker.step = "exchange while the service may go";
    const auto lost = [](const Outcome& outcome) {
        EXPECT_TRUE(outcome.ended);
        if (!outcome.ended) {
            return true;
        }
        if (outcome.error == ERROR_SUCCESS) {
            return false;
        }
        EXPECT_TRUE(outcome.error == ERROR_DEVICE_NOT_CONNECTED ||
                    outcome.error == ERROR_OPERATION_ABORTED)
            << outcome.error;
        return true;
    };
    Record record;
    const std::vector<BYTE> command = worker.Command(0x50);
    if (!Started(WriteFile(worker.file, command.data(), 4, nullptr, record.Fresh()))) {
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    const Outcome wrote = Await(worker.file, record, how);
    if (lost(wrote)) {
        return false;
    }
    EXPECT_EQ(wrote.moved, 4u);
    BYTE reply[8] = {};
    if (!Started(ReadFile(worker.file, reply, sizeof reply, nullptr, record.Fresh()))) {
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    const Outcome read = Await(worker.file, record, how);
    if (lost(read)) {
        return false;
    }
    EXPECT_EQ(read.moved, 4u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 4), command);
    return true;
}

// What one worker does each round.
struct Mix {
    const char* name;
    std::function<void(Worker&)> round;
};

const std::vector<Mix>& Mixes() {
    static const std::vector<Mix> mixes = {
        {"synchronous calls", Synchronous},
        {"waits on events",
         [](Worker& worker) {
             Exchange(worker, Wait::Event, true);
             OverlappedControl(worker);
         }},
        {"GetOverlappedResult waits, with and without an event",
         [](Worker& worker) {
             Exchange(worker, Wait::Result, true);
             Exchange(worker, Wait::Result, false);
         }},
        {"polls", [](Worker& worker) { Exchange(worker, Wait::Poll, true); }},
        {"gives a wait up and leaves the read", GivenUpRead},
        {"cancels its read",
         [](Worker& worker) {
             CancelledRead(worker);
             Exchange(worker, Wait::Result, true);
         }},
        {"closes a handle under a read",
         [](Worker& worker) {
             ClosedUnderRead(worker);
             Exchange(worker, Wait::Event, true);
         }},
        {"ends a thread under a read",
         [](Worker& worker) {
             ThreadEndsUnderRead(worker);
             Exchange(worker, Wait::Poll, true);
         }},
        {"waits for a read another thread answers", ReadAnsweredByAnotherThread},
        {"lists, opens and closes",
         [](Worker& worker) { ListOpenClose(worker, Mixes().size() + 1); }},
    };
    return mixes;
}

// The service on this process's socket over fake modules: one for each worker, and one for
// another program.
class ClientStressTest : public ::testing::Test {
protected:
    static std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (std::size_t each = 0; each <= Mixes().size(); ++each) {
            names.push_back("usb-1-" + std::to_string(each + 2));
        }
        return names;
    }
    static std::string Instance(std::size_t index) { return Names().at(index); }

    void SetUp() override {
        ::setenv("PELVANE_SOCKET", Listening().path().c_str(), 1);
        StartService();
    }
    void TearDown() override { StopService(); }

    void StartService() {
        server_.emplace(SetupFor(served));
        ASSERT_EQ(::pipe(stop_), 0);
        serving_ = std::thread([this] { server_->Serve(Listening().fd(), stop_[0]); });
    }
    // As a service that stops: what is under way ends, and its connections with it.
    void StopService() {
        if (!serving_.joinable()) {
            return;
        }
        [[maybe_unused]] const ssize_t written = ::write(stop_[1], "x", 1);
        serving_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        server_.reset();
    }

    // Runs every mix on a thread of its own for kRounds rounds; a thread that has not finished
    // within a generous bound is reported with the step it is stuck in, and the test aborts
    // (a hung thread cannot be joined).
    void RunMixes() {
        std::vector<std::unique_ptr<Worker>> workers;
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
        std::vector<std::thread> threads;
        for (std::size_t index = 0; index < Mixes().size(); ++index) {
            auto worker = std::make_unique<Worker>();
            worker->index = static_cast<int>(index);
            worker->instance = Instance(index);
            workers.push_back(std::move(worker));
        }
        for (std::size_t index = 0; index < Mixes().size(); ++index) {
            threads.emplace_back([&, index] {
                Worker& worker = *workers[index];
                SCOPED_TRACE(Mixes()[index].name);
                worker.file = OpenInstance(worker.instance, FILE_FLAG_OVERLAPPED);
                EXPECT_NE(worker.file, INVALID_HANDLE_VALUE);
                for (; worker.round < kRounds && worker.file != INVALID_HANDLE_VALUE;
                     ++worker.round) {
                    Mixes()[index].round(worker);
                }
                worker.step = "closing";
                EXPECT_TRUE(CloseHandle(worker.file));
                worker.step = "done";
                std::lock_guard lock(mutex);
                ++done;
                finished.notify_all();
            });
        }
        {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, 6 * kBound, [&] { return done == threads.size(); })) {
                for (std::size_t index = 0; index < workers.size(); ++index) {
                    std::fprintf(stderr, "'%s' stuck in round %d at: %s\n", Mixes()[index].name,
                                 workers[index]->round, workers[index]->step.load());
                }
                std::abort();
            }
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const auto& worker : workers) {
            opened_ += worker->opened;
        }
    }

    FakeDriver served{Names()};
    std::optional<Server> server_;
    int stop_[2] = {-1, -1};
    std::thread serving_;
    int opened_ = 0;
};

// Every mix at once: each ends all it started, with its own results; then nothing is left: no
// handle, no descriptor beyond the connection, no receiving thread, no file in the service.
TEST_F(ClientStressTest, ThreadsMixingEveryKindOfCallEachEndTheirOwnRequests) {
    // The connection made first, so that what stays open for it is counted before.
    ASSERT_EQ(ListedCount(), Names().size());
    const winapi::testing::OpenCounts handles = winapi::testing::CountOpen();
    const int descriptors = OpenDescriptors();

    RunMixes();

    EXPECT_EQ(winapi::testing::CountOpen(), handles);
    EXPECT_TRUE(Eventually([] { return ReceivingThreads() == 0; }));
    EXPECT_TRUE(Eventually([&] { return served.closed() == opened_ && served.open() == 0; }))
        << served.closed() << " of " << opened_ << " handles closed";
    EXPECT_LE(OpenDescriptors(), descriptors);
    // Every write reached its device, once.
    for (std::size_t index = 0; index < Mixes().size(); ++index) {
        for (const auto& command : served.device(Instance(index)).written()) {
            EXPECT_EQ(command.size(), 4u);
            EXPECT_EQ(command[0], index);
        }
    }
}

// A control request on one thread, on a handle with or without overlap, while another thread
// waits for its read, which only a write after that control request answers: the control
// request ends as soon as its completion is read, by whichever thread reads it, and does not
// wait for the other thread's wait to end.
TEST_F(ClientStressTest, AControlRequestEndsWhileAnotherThreadWaitsForItsRead) {
    for (const DWORD flags : {DWORD{0}, DWORD{FILE_FLAG_OVERLAPPED}}) {
        SCOPED_TRACE(flags != 0 ? "overlapped control" : "synchronous control");
        HANDLE reading = OpenInstance(Instance(0), FILE_FLAG_OVERLAPPED);
        ASSERT_NE(reading, INVALID_HANDLE_VALUE);
        HANDLE controlling = OpenInstance(Instance(0), flags);
        ASSERT_NE(controlling, INVALID_HANDLE_VALUE);
        Record record;
        BYTE reply[8] = {};
        EXPECT_TRUE(Started(ReadFile(reading, reply, sizeof reply, nullptr, record.Fresh())));
        const BYTE command[4] = {0x55, 0xAA, 0x01, static_cast<BYTE>(flags != 0)};
        std::thread answering([&] {
            // Most likely the other thread reads the connection by now; if not, this one reads
            // for itself, and the test passes as well.
            std::this_thread::sleep_for(50ms);
            Record own;
            OVERLAPPED* overlapped = flags != 0 ? own.Fresh() : nullptr;
            BYTE info[12] = {};
            DWORD moved = 0;
            if (!DeviceIoControl(controlling, kInfo, nullptr, 0, info, sizeof info, &moved,
                                 overlapped)) {
                EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
                EXPECT_TRUE(GetOverlappedResult(controlling, overlapped, &moved, TRUE));
            }
            overlapped = flags != 0 ? own.Fresh() : nullptr;
            if (!WriteFile(controlling, command, sizeof command, &moved, overlapped)) {
                EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
                EXPECT_TRUE(GetOverlappedResult(controlling, overlapped, &moved, TRUE));
            }
        });
        const bool endedInTime = WaitForSingleObject(record.event(), kBoundMs) == WAIT_OBJECT_0;
        answering.join();
        EXPECT_TRUE(endedInTime);
        // In time or late, the write has answered the read by now.
        ASSERT_EQ(WaitForSingleObject(record.event(), kBoundMs), WAIT_OBJECT_0);
        DWORD moved = 0;
        EXPECT_TRUE(GetOverlappedResult(reading, &record.overlapped(), &moved, FALSE));
        EXPECT_EQ(moved, 4u);
        EXPECT_EQ(std::memcmp(reply, command, 4), 0);
        EXPECT_TRUE(CloseHandle(controlling));
        EXPECT_TRUE(CloseHandle(reading));
    }
}

// Another program is served meanwhile, and the program's own calls go on being served after.
TEST_F(ClientStressTest, AnotherProgramIsServedWhileThreadsMixCalls) {
    const std::string other = Instance(Mixes().size());
    std::atomic<bool> stressing = true;
    std::atomic<int> exchanges = 0;
    std::thread program([&] {
        RawClient client(Listening().path());
        EXPECT_EQ(client.Hello().type, ipc::MessageType::HelloReply);
        const ipc::Reply opened = client.Open(other);
        ASSERT_EQ(opened.type, ipc::MessageType::OpenReply);
        do {
            const std::vector<std::uint8_t> command = {0xEE, static_cast<std::uint8_t>(exchanges)};
            EXPECT_EQ(client.Call(ipc::MessageType::Write, opened.handle, command).bytes, 2u);
            EXPECT_EQ(client.Call(ipc::MessageType::Read, opened.handle, {}, 8).data, command);
            ++exchanges;
        } while (stressing);
    });
    RunMixes();
    stressing = false;
    program.join();
    EXPECT_GT(exchanges, 0);
    Worker worker;
    worker.instance = Instance(0);
    worker.file = OpenInstance(worker.instance, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(worker.file, INVALID_HANDLE_VALUE);
    Exchange(worker, Wait::Event, true);
    EXPECT_TRUE(CloseHandle(worker.file));
}

// The service stopping and starting again while threads mix calls, some of them waiting for a
// read nobody answers: whatever is under way ends, with its data or with an error that says the
// service went, and each thread is served again on a new handle once the service is back.
TEST_F(ClientStressTest, WhatIsUnderWayEndsWhenTheServiceGoesAndThreadsGoOnAfter) {
    ASSERT_EQ(ListedCount(), Names().size());
    const winapi::testing::OpenCounts handles = winapi::testing::CountOpen();
    const int descriptors = OpenDescriptors();
    const Wait waits[] = {Wait::Event, Wait::Result, Wait::Poll};
    constexpr int kThreads = 4;
    constexpr int kStops = 3;
    std::atomic<int> generation = 0;  // the times the service stopped so far
    std::atomic<bool> stressing = true;
    std::atomic<int> servedInLast[kThreads] = {};
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&, index] {
            Worker worker;
            worker.index = index;
            worker.instance = Instance(index);
            // Every other thread keeps a read under way on a module nobody writes to: only the
            // service's going, or its handle's closing, ends it.
            const bool keepsARead = index % 2 == 1;
            HANDLE quiet = INVALID_HANDLE_VALUE;
            Record silent;
            BYTE unanswered[8] = {};
            const auto closeAll = [&] {
                if (quiet != INVALID_HANDLE_VALUE) {
                    EXPECT_TRUE(CloseHandle(std::exchange(quiet, INVALID_HANDLE_VALUE)));
                    worker.step = "the unanswered read";
                    const Outcome read = Await(worker.file, silent, Wait::Event);
                    EXPECT_TRUE(read.error == ERROR_DEVICE_NOT_CONNECTED ||
                                read.error == ERROR_OPERATION_ABORTED)
                        << read.error;
                }
                EXPECT_TRUE(CloseHandle(std::exchange(worker.file, INVALID_HANDLE_VALUE)));
            };
            for (; stressing; ++worker.round) {
                if (worker.file == INVALID_HANDLE_VALUE) {
                    worker.file = OpenInstance(worker.instance, FILE_FLAG_OVERLAPPED);
                    if (worker.file == INVALID_HANDLE_VALUE) {
                        std::this_thread::sleep_for(1ms);  // the service is not back yet
                        continue;
                    }
                    if (keepsARead) {
                        quiet = OpenInstance(Instance(index + kThreads), FILE_FLAG_OVERLAPPED);
                        if (quiet == INVALID_HANDLE_VALUE ||
                            !Started(ReadFile(quiet, unanswered, sizeof unanswered, nullptr,
                                              silent.Fresh()))) {
                            closeAll();
                            continue;
                        }
                    }
                }
                if (ExchangeUnlessTheServiceWent(worker, waits[worker.round % 3])) {
                    servedInLast[index] = generation.load();
                } else {
                    closeAll();
                }
            }
            if (worker.file != INVALID_HANDLE_VALUE) {
                closeAll();
            }
        });
    }
    for (int stop = 0; stop < kStops; ++stop) {
        std::this_thread::sleep_for(50ms);
        StopService();
        ++generation;  // every handle opened before is of a connection that has ended
        StartService();
        // Each thread was served again on a handle opened after the service came back.
        EXPECT_TRUE(Eventually([&] {
            return std::all_of(std::begin(servedInLast), std::end(servedInLast),
                               [&](const auto& last) { return last == generation; });
        }));
    }
    stressing = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(winapi::testing::CountOpen(), handles);
    EXPECT_TRUE(Eventually([] { return ReceivingThreads() == 0; }));
    // The connections that ended are let go of: one is left, as before.
    EXPECT_LE(OpenDescriptors(), descriptors);
}

// A service of the test's own on this process's socket for one connection: it answers an
// opening, a close and a cancel, keeps reads unanswered, and from the first close to the second
// it floods the program with replies to nothing.
// While the flood lasts, a thread that reads the connection finds a packet ready at every look.
class FloodingService {
public:
    FloodingService() {
        reader_ = std::thread([this] {
            fd_ = ::accept(Listening().fd(), nullptr, nullptr);
            writer_ = std::thread([this] { Write(); });
            for (std::thread& flooder : flooders_) {
                flooder = std::thread([this] { Flood(); });
            }
            Read();
        });
    }
    ~FloodingService() {
        stopping_ = true;
        reader_.join();
        {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
        ::shutdown(fd_, SHUT_RDWR);
        writer_.join();
        for (std::thread& flooder : flooders_) {
            flooder.join();
        }
        ::close(fd_);
    }

    // The replies to nothing sent so far: the count stands still while nobody reads.
    std::uint64_t flooded() const { return flooded_; }
    FloodingService(const FloodingService&) = delete;
    FloodingService& operator=(const FloodingService&) = delete;

private:
    void Read() {
        std::vector<std::uint8_t> packet;
        std::uint32_t handles = 0;
        int closes = 0;
        while (!stopping_) {
            if (ipc::ReceivePacket(fd_, packet, 10ms) != ipc::ReceiveResult::Received) {
                continue;
            }
            ipc::Request request;
            ipc::Parse(packet, request);
            ipc::Reply reply;
            if (!StartReply(request, reply)) {
                switch (request.type) {
                    case ipc::MessageType::Open:
                        reply.type = ipc::MessageType::OpenReply;
                        reply.handle = ++handles;
                        break;
                    case ipc::MessageType::Cancel:
                        reply.type = ipc::MessageType::Completion;
                        reply.id = request.target;
                        reply.error = ERROR_OPERATION_ABORTED;
                        break;
                    case ipc::MessageType::Close:
                        reply.type = ipc::MessageType::CloseReply;
                        flooding_ = ++closes == 1;
                        break;
                    default:
                        continue;  // a read: kept unanswered
                }
            }
            std::lock_guard lock(mutex_);
            replies_.push_back(ipc::Encode(reply));
            changed_.notify_all();
        }
    }

    void Write() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (replies_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const std::vector<std::uint8_t> reply = std::move(replies_.front());
            replies_.pop_front();
            lock.unlock();
            ipc::SendPacket(fd_, reply);
            lock.lock();
        }
    }

    // Several threads at once, so that the program never finds the socket empty.
    void Flood() {
        ipc::Reply nothing;
        nothing.type = ipc::MessageType::CloseReply;  // to request 0, which names nothing
        const std::vector<std::uint8_t> packet = ipc::Encode(nothing);
        while (!stopping_) {
            if (flooding_ && ipc::SendPacket(fd_, packet)) {
                ++flooded_;
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> flooding_ = false;
    std::atomic<std::uint64_t> flooded_ = 0;
    std::thread flooders_[3];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::thread reader_;
    std::thread writer_;
};

// An opening looks whether the idle connection still stands, and so reads it, delivering what
// comes meanwhile. What it delivers may end a read whose handle was closed meanwhile, the
// program's last on its device: that handle's close, sent from inside the delivery, waits for
// no answer that only this thread would read. The opening returns, the read ends aborted.
TEST(ClientDeliveryTest, AnOpeningThatReadsTheIdleConnectionDoesNotWaitForItself) {
    ::setenv("PELVANE_SOCKET", Listening().path().c_str(), 1);
    FloodingService service;
    HANDLE first = OpenInstance("usb-1-2", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE last = OpenInstance("usb-1-2", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(last, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(first));  // not the last on its device: its answer is not awaited
    // The flood fills the socket, which nobody reads.
    std::uint64_t sent = 0;
    while (std::exchange(sent, service.flooded()) != service.flooded() || sent == 0) {
        std::this_thread::sleep_for(20ms);
    }
    std::mutex mutex;
    std::condition_variable opened;
    HANDLE other = INVALID_HANDLE_VALUE;
    std::thread opening([&] {
        HANDLE file = OpenInstance("usb-1-3", 0);
        std::lock_guard lock(mutex);
        other = file;
        opened.notify_all();
    });
    // The opening reads the flood: the read below starts while it does, most likely; if not,
    // the test passes as well.
    EXPECT_TRUE(Eventually([&] { return service.flooded() > sent + 20; }));
    Record record;
    BYTE reply[8] = {};
    EXPECT_TRUE(Started(ReadFile(last, reply, sizeof reply, nullptr, record.Fresh())));
    EXPECT_TRUE(CloseHandle(last));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(
            opened.wait_for(lock, kBound / 2, [&] { return other != INVALID_HANDLE_VALUE; }));
    }
    opening.join();
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(record.event(), kBoundMs), WAIT_OBJECT_0);
    DWORD moved = 0;
    EXPECT_FALSE(GetOverlappedResult(last, &record.overlapped(), &moved, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(CloseHandle(other));
}

}  // namespace
}  // namespace pelvane::service::test
