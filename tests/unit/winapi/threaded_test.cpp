// Behaviour across threads: the last error, events signalled and closed from elsewhere,
// completions on other threads (also racing dispatch), CancelIo's thread rule, closing a
// handle while others use it, and critical sections.
#include "winapi_test.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace pelvane::winapi::test {
namespace {

using ThreadedTest = DeviceTest;

// Generous bound for waits that must end; a healthy run takes microseconds.
constexpr DWORD kBound = 10000;

// Returns once the thread `tid` sleeps, which in these tests means it is inside the wait it was
// started for.
void AwaitSleeping(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        // The state is the field after the name, which ends with the last ')'.
        const auto nameEnd = line.rfind(')');
        if (nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the thread never began to wait";
}

TEST_F(ThreadedTest, EachThreadHasItsOwnLastError) {
    SetLastError(ERROR_CRC);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_BUSY);
        EXPECT_FALSE(CloseHandle(nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    });
    other.join();
    EXPECT_EQ(GetLastError(), ERROR_CRC);
}

TEST_F(ThreadedTest, AnInfiniteWaitEndsWhenAnotherThreadSignals) {
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        auto waiter = std::async(std::launch::async,
                                 [event] { return WaitForSingleObject(event, INFINITE); });
        SetEvent(event);
        EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
        CloseHandle(event);
    }
}

TEST_F(ThreadedTest, AManualResetSignalReleasesEveryWaiter) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::future<DWORD>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(
            std::async(std::launch::async, [event] { return WaitForSingleObject(event, kBound); }));
    }
    SetEvent(event);
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    }
    CloseHandle(event);
}

TEST_F(ThreadedTest, AnAutoResetSignalReleasesOneWaiter) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
                ++released;
            }
        });
    }
    SetEvent(event);
    while (released == 0) {
        std::this_thread::yield();
    }
    // A second waiter would have been released within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released, 1);
    SetEvent(event);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released, 2);
    CloseHandle(event);
}

// Closing an event's handle while another thread waits on it does not end that wait: it goes on
// on the event until its time runs out, or until a request that holds the event ends.
TEST_F(ThreadedTest, ClosingAnEventUnderAWaiterLeavesTheWaitGoingOn) {
    driver.SetMode(fake::Mode::Keep);
    HANDLE file = Open();
    for (bool requestEnds : {false, true}) {
        SCOPED_TRACE(requestEnds);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        BYTE buffer[8];
        const std::size_t kept = driver.Kept().size();
        ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));
        std::promise<pid_t> waiter;
        auto wait = std::async(std::launch::async, [&, event = ov.hEvent] {
            waiter.set_value(gettid());
            return WaitForSingleObject(event, requestEnds ? kBound : 100);
        });
        AwaitSleeping(waiter.get_future().get());
        EXPECT_TRUE(CloseHandle(ov.hEvent));
        if (requestEnds) {
            driver.CompleteKept(kept, ERROR_SUCCESS, 8);
        }
        EXPECT_EQ(wait.get(), requestEnds ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        if (!requestEnds) {
            driver.CompleteKept(kept, ERROR_SUCCESS, 8);
        }
        ExpectRecorded(ov, ERROR_SUCCESS);
    }
    CloseHandle(file);
}

TEST_F(ThreadedTest, ACompletionFromAnotherThreadWakesEveryKindOfWait) {
    driver.SetMode(fake::Mode::Keep);
    HANDLE file = Open();
    BYTE buffer[8];
    enum class Wait { OverlappedResultOnEvent, OverlappedResultOnFile, EventThenResult };
    for (Wait wait :
         {Wait::OverlappedResultOnEvent, Wait::OverlappedResultOnFile, Wait::EventThenResult}) {
        SCOPED_TRACE(static_cast<int>(wait));
        const std::size_t index = driver.Kept().size();
        Overlapped withEvent;
        OVERLAPPED withoutEvent{};
        OVERLAPPED& ov = wait == Wait::OverlappedResultOnFile ? withoutEvent : withEvent.record;
        ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));
        std::thread completer([&] { driver.CompleteKept(index, ERROR_SUCCESS, 7); });
        DWORD bytes = 0;
        if (wait == Wait::EventThenResult) {
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, kBound), WAIT_OBJECT_0);
            EXPECT_TRUE(GetOverlappedResult(file, &ov, &bytes, FALSE));
        } else {
            EXPECT_TRUE(GetOverlappedResult(file, &ov, &bytes, TRUE));
        }
        EXPECT_EQ(bytes, 7u);
        completer.join();
    }
    CloseHandle(file);
}

TEST_F(ThreadedTest, ACompletionOnAnotherThreadDuringDispatchEndsTheCallAtOnce) {
    driver.SetMode(fake::Mode::OtherThread, ERROR_SUCCESS, 8);
    HANDLE file = Open();
    BYTE buffer[8] = {};
    Overlapped ov;
    DWORD bytes = 0;
    EXPECT_TRUE(ReadFile(file, buffer, 8, &bytes, &ov.record));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(buffer[0], 0xA5);
    ExpectRecorded(ov.record, ERROR_SUCCESS);
    EXPECT_EQ(ov.record.InternalHigh, 8u);
    EXPECT_TRUE(ov.Signalled());

    driver.SetMode(fake::Mode::OtherThread, ERROR_CRC, 1);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(WriteFile(file, buffer, 8, &bytes, &ov.record));
    EXPECT_EQ(GetLastError(), ERROR_CRC);
    EXPECT_EQ(bytes, 1u);
    CloseHandle(file);
}

TEST_F(ThreadedTest, ACompletionRacingDispatchIsReportedExactlyOnce) {
    HANDLE file = Open();
    int atOnce = 0;
    for (int i = 0; i < 300; ++i) {
        const DWORD length = 1 + i % 8;
        driver.SetMode(fake::Mode::Race, ERROR_SUCCESS, length);
        BYTE buffer[8] = {};
        Overlapped ov;
        DWORD bytes = 0;
        if (ReadFile(file, buffer, 8, &bytes, &ov.record)) {
            ++atOnce;
            EXPECT_EQ(bytes, length);
        } else {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            EXPECT_EQ(bytes, 0u);
        }
        // Either way the event was signalled exactly once and the result is in the record.
        EXPECT_EQ(WaitForSingleObject(ov.record.hEvent, kBound), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(ov.record.hEvent, 0), WAIT_TIMEOUT);
        DWORD transferred = 0;
        EXPECT_TRUE(GetOverlappedResult(file, &ov.record, &transferred, FALSE));
        EXPECT_EQ(transferred, length);
        EXPECT_EQ(buffer[length - 1], 0xA5);
        driver.JoinThreads();
    }
    // Which way each one went is up to the scheduler; both must be correct.
    RecordProperty("ended_at_once", atOnce);
    CloseHandle(file);
}

TEST_F(ThreadedTest, ASynchronousCallWaitsForACompletionFromAnotherThread) {
    driver.SetMode(fake::Mode::Keep);
    HANDLE file = Open("dev0", 0);
    std::thread completer([&] {
        driver.AwaitKept(0);
        driver.CompleteKept(0, ERROR_SUCCESS, 5);
    });
    BYTE buffer[8];
    DWORD bytes = 0;
    EXPECT_TRUE(ReadFile(file, buffer, 8, &bytes, nullptr));
    EXPECT_EQ(bytes, 5u);
    completer.join();
    CloseHandle(file);
}

TEST_F(ThreadedTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    driver.SetMode(fake::Mode::Keep);
    HANDLE file = Open();
    BYTE buffer[8];
    Overlapped mine, theirs;
    std::promise<void> started, cancelledMine;
    std::thread other([&] {
        EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &theirs.record));
        started.set_value();
        cancelledMine.get_future().wait();
        EXPECT_TRUE(CancelIo(file));
    });
    started.get_future().wait();
    ASSERT_FALSE(WriteFile(file, buffer, 8, nullptr, &mine.record));
    const IoRequest* theirRequest = driver.Kept().at(0).get();
    const IoRequest* myRequest = driver.Kept().at(1).get();

    EXPECT_TRUE(CancelIo(file));
    EXPECT_EQ(driver.Cancelled(), std::vector<const IoRequest*>{myRequest});
    ExpectRecorded(mine.record, ERROR_OPERATION_ABORTED);
    ExpectRecorded(theirs.record, ERROR_IO_PENDING);

    cancelledMine.set_value();
    other.join();
    EXPECT_EQ(driver.Cancelled(), (std::vector<const IoRequest*>{myRequest, theirRequest}));
    ExpectRecorded(theirs.record, ERROR_OPERATION_ABORTED);
    CloseHandle(file);
}

// With an event, the file handle is not needed to wait: closing it does not end the wait before
// the request has ended, after which nothing writes into the record any more.
TEST_F(ThreadedTest, GetOverlappedResultWaitsForARequestWhoseFileWasClosed) {
    driver.SetMode(fake::Mode::Keep, ERROR_SUCCESS, 0, /*cancelCompletes=*/false);
    HANDLE file = Open();
    Overlapped ov;
    BYTE buffer[8];
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov.record));
    EXPECT_TRUE(CloseHandle(file));  // the driver is asked to cancel and ends the read later
    const pid_t waiter = gettid();
    std::thread completer([&] {
        AwaitSleeping(waiter);
        driver.CompleteKept(0, ERROR_OPERATION_ABORTED, 3);
    });
    DWORD bytes = 0;
    ExpectError([&] { return GetOverlappedResult(file, &ov.record, &bytes, TRUE); },
                ERROR_OPERATION_ABORTED);
    EXPECT_EQ(bytes, 3u);
    completer.join();
}

TEST_F(ThreadedTest, TheEndOfAThreadCancelsTheRequestsItStarted) {
    driver.SetMode(fake::Mode::Keep);
    HANDLE file = Open();
    Overlapped ov;
    BYTE buffer[8];
    std::thread([&] { EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov.record)); }).join();
    EXPECT_EQ(driver.Cancelled(), std::vector<const IoRequest*>{driver.Kept().at(0).get()});
    ExpectRecorded(ov.record, ERROR_OPERATION_ABORTED);
    CloseHandle(file);
}

// A thread's requests on several files are all cancelled when it ends, not only those on the
// file it used last.
TEST_F(ThreadedTest, TheEndOfAThreadCancelsItsRequestsOnEveryFile) {
    driver.SetMode(fake::Mode::Keep);
    const HANDLE files[] = {Open("dev0"), Open("dev1")};
    Overlapped ov[2];
    BYTE buffer[2][8];
    std::thread([&] {
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(ReadFile(files[i], buffer[i], 8, nullptr, &ov[i].record));
        }
    }).join();
    ASSERT_EQ(driver.Kept().size(), 2u);
    EXPECT_EQ(driver.Cancelled(),
              (std::vector<const IoRequest*>{driver.Kept()[0].get(), driver.Kept()[1].get()}));
    for (int i = 0; i < 2; ++i) {
        ExpectRecorded(ov[i].record, ERROR_OPERATION_ABORTED);
        CloseHandle(files[i]);
    }
}

// The system gives the id of an ended thread to a new one; the new thread's CancelIo must not
// reach the requests of the ended one.
TEST_F(ThreadedTest, CancelIoDoesNotReachTheRequestsOfAnEndedThreadWithTheSameId) {
    driver.SetMode(fake::Mode::Keep, ERROR_SUCCESS, 0, /*cancelCompletes=*/false);
    HANDLE file = Open();
    Overlapped ov;
    BYTE buffer[8];
    std::thread::id ended;
    std::thread([&] {
        ended = std::this_thread::get_id();
        EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov.record));
    }).join();
    ASSERT_EQ(driver.Cancelled().size(), 1u);  // by the end of its thread; still under way
    bool reused = false;
    for (int attempt = 0; attempt < 100 && !reused; ++attempt) {
        std::thread([&] {
            if (std::this_thread::get_id() == ended) {
                reused = true;
                EXPECT_TRUE(CancelIo(file));
            }
        }).join();
    }
    EXPECT_EQ(driver.Cancelled().size(), 1u);
    driver.CompleteKept(0, ERROR_OPERATION_ABORTED, 0);
    ExpectRecorded(ov.record, ERROR_OPERATION_ABORTED);
    CloseHandle(file);
    if (!reused) {
        GTEST_SKIP() << "no thread id was given out again";
    }
}

TEST_F(ThreadedTest, ClosingAHandleEndsASynchronousCallOnAnotherThread) {
    driver.SetMode(fake::Mode::Keep);
    HANDLE file = Open("dev0", 0);
    auto reader = std::async(std::launch::async, [file] {
        BYTE buffer[8];
        DWORD bytes = 9;
        const BOOL result = ReadFile(file, buffer, 8, &bytes, nullptr);
        return std::make_pair(result ? ERROR_SUCCESS : GetLastError(), bytes);
    });
    driver.AwaitKept(0);
    EXPECT_TRUE(CloseHandle(file));
    const auto [error, bytes] = reader.get();
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(ThreadedTest, ClosingAHandleDuringDispatchCancelsTheRequestWhenDispatchReturns) {
    driver.SetMode(fake::Mode::Keep);
    driver.HoldDispatch();
    HANDLE file = Open();
    Overlapped ov;
    auto reader = std::async(std::launch::async, [&] {
        BYTE buffer[8];
        const BOOL result = ReadFile(file, buffer, 8, nullptr, &ov.record);
        return result ? ERROR_SUCCESS : GetLastError();
    });
    driver.AwaitHeldDispatch();
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(driver.Cancelled().empty());  // the driver does not know the request yet
    driver.ReleaseDispatch();
    EXPECT_EQ(reader.get(), ERROR_IO_PENDING);
    EXPECT_EQ(driver.Cancelled().size(), 1u);
    EXPECT_EQ(WaitForSingleObject(ov.record.hEvent, kBound), WAIT_OBJECT_0);
    ExpectRecorded(ov.record, ERROR_OPERATION_ABORTED);
}

TEST_F(ThreadedTest, AClosedFileIsDestroyedAfterACompletionFromAnotherThread) {
    driver.SetMode(fake::Mode::Keep, ERROR_SUCCESS, 0, /*cancelCompletes=*/false);
    HANDLE file = Open();
    Overlapped ov;
    BYTE buffer[8];
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov.record));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(driver.FilesAlive(), 1);
    std::thread completer([&] { driver.CompleteKept(0, ERROR_OPERATION_ABORTED, 0); });
    EXPECT_EQ(WaitForSingleObject(ov.record.hEvent, kBound), WAIT_OBJECT_0);
    completer.join();
    EXPECT_EQ(driver.FilesAlive(), 0);
    ExpectRecorded(ov.record, ERROR_OPERATION_ABORTED);
}

// A request that another thread completes is off the handle before its result shows, so a
// caller that saw the result and closes the handle has the driver told inside CloseHandle, not
// later on the completing thread (which may be too late for a device to be free again).
TEST_F(ThreadedTest, ACallerThatSawItsRequestEndHasTheCloseReportedInsideCloseHandle) {
    driver.SetMode(fake::Mode::Race, ERROR_SUCCESS, 8);
    for (int round = 1; round <= 200; ++round) {
        HANDLE file = Open();
        Overlapped ov;
        BYTE buffer[8];
        ReadFile(file, buffer, 8, nullptr, &ov.record);
        // Polling the record, not waiting on the event, sees the result the moment it is stored.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        DWORD bytes = 0;
        BOOL ended = FALSE;
        while (!(ended = GetOverlappedResult(file, &ov.record, &bytes, FALSE)) &&
               GetLastError() == ERROR_IO_INCOMPLETE &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(ended);
        EXPECT_TRUE(CloseHandle(file));
        ASSERT_EQ(driver.ClosedReports(), round);
        driver.JoinThreads();
    }
}

TEST_F(ThreadedTest, ACriticalSectionAdmitsOneThreadAtATime) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&section);
}

// How many threads have asked for the section so far, owner included: the count of tickets it
// gave out, read under its guard, so a test knows a waiter has queued without timing it.
unsigned long Arrivals(CRITICAL_SECTION& section) {
    pthread_mutex_lock(&section.Guard);
    const unsigned long arrivals = section.NextTicket;
    pthread_mutex_unlock(&section.Guard);
    return arrivals;
}

void AwaitArrivals(CRITICAL_SECTION& section, unsigned long arrivals) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    while (Arrivals(section) < arrivals && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Arrivals(section), arrivals) << "a waiter never reached the section";
}

// Waiters enter in the order they arrived. The owner enters again at once while they wait (as
// on Windows), but once it has left, entering again queues it behind them: a thread that keeps
// calling cannot keep the others out.
TEST_F(ThreadedTest, ACriticalSectionAdmitsWaitersInTheOrderTheyArrived) {
    constexpr int kWaiters = 6;
    constexpr int kOwner = -1;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::vector<int> entered;  // guarded by the section itself
    EnterCriticalSection(&section);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&section, &entered, i] {
            EnterCriticalSection(&section);
            EnterCriticalSection(&section);
            entered.push_back(i);
            LeaveCriticalSection(&section);
            LeaveCriticalSection(&section);
        });
        AwaitArrivals(section, 2 + i);
    }
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_TRUE(entered.empty());

    LeaveCriticalSection(&section);
    EnterCriticalSection(&section);
    entered.push_back(kOwner);
    LeaveCriticalSection(&section);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(entered, (std::vector<int>{0, 1, 2, 3, 4, 5, kOwner}));
    DeleteCriticalSection(&section);
}

// Leaving a section one does not own changes nothing: the owner keeps it.
TEST_F(ThreadedTest, LeavingACriticalSectionOneDoesNotOwnLeavesItHeld) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    std::thread([&section] { LeaveCriticalSection(&section); }).join();
    bool entered = false;  // guarded by the section itself
    std::thread other([&section, &entered] {
        EnterCriticalSection(&section);
        entered = true;
        LeaveCriticalSection(&section);
    });
    AwaitArrivals(section, 2);
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace pelvane::winapi::test
