// A queue of tasks run one after another on a thread of its own, each when it falls due; the
// driver continues requests of several steps on it, the simulated host completes on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace pelvane::driver {

class TaskQueue {
public:
    using Clock = std::chrono::steady_clock;

    TaskQueue() = default;
    // Stops the queue: see Stop.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Runs `task` on the queue's thread once `delay` has passed, after the tasks due before it
    // (tasks due at the same time run in the order they were posted). After Stop, runs it at
    // once on the calling thread, so that nothing posted is ever lost. The thread starts on the
    // first call.
    void Post(std::function<void()> task, std::chrono::milliseconds delay = {});

    // Runs every task still queued without waiting for its time, then joins the thread. Must not
    // be called from a task. Harmless when already stopped.
    void Stop();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    // Ordered by due time, then by the order of posting.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
    std::uint64_t posted_ = 0;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace pelvane::driver
