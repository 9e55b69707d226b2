// The task queue's thread: it sleeps until the earliest task falls due, or until it is stopped.
#include "task_queue.h"

namespace pelvane::driver {

TaskQueue::~TaskQueue() {
    Stop();
}

void TaskQueue::Post(std::function<void()> task, std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            tasks_.emplace(std::pair(Clock::now() + delay, posted_++), std::move(task));
            // While stopping, Stop drains the queue itself after the join.
            if (!thread_.joinable() && !stopping_) {
                thread_ = std::thread([this] { Run(); });
            }
            wake_.notify_one();
            return;
        }
    }
    task();
}

void TaskQueue::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopping_ = true;
        thread = std::move(thread_);
        wake_.notify_one();
    }
    if (thread.joinable()) {
        thread.join();
    }
    // Tasks posted while the thread was finishing, or with no thread ever started, run here.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        left.swap(tasks_);
    }
    for (auto& entry : left) {
        entry.second();
    }
}

void TaskQueue::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) {
                return;
            }
            wake_.wait(lock);
            continue;
        }
        auto first = tasks_.begin();
        if (!stopping_ && first->first.first > Clock::now()) {
            wake_.wait_until(lock, first->first.first);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        // The task's captures go before the lock is taken again: they may post.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace pelvane::driver
