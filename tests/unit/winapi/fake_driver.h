// A driver for the I/O manager's tests. Its files complete each request at once, keep it for
// the test to complete later (from any thread), or complete it from another thread while
// dispatch is still running; every request, cancel and destruction is recorded.
#pragma once

#include <pelvane/io_manager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelvane::winapi::fake {

enum class Mode {
    AtOnce,       // completes inside dispatch with the set error and bytes
    Keep,         // keeps the request; the test completes it with CompleteKept
    OtherThread,  // completes on a thread of its own, joined before dispatch returns
    Race,         // completes on a thread of its own that runs on while dispatch returns
};

// A request as the driver saw it at dispatch.
struct Dispatched {
    IoRequest::Kind kind;
    DWORD code;
    std::vector<BYTE> input;
    DWORD inputLength;
    bool outputNull;
    DWORD outputLength;
    std::string instance;
};

class FakeDriver final : public Driver {
public:
    explicit FakeDriver(const GUID& interfaceClass) : class_(interfaceClass) {
        RegisterDriver(class_, this);
    }
    ~FakeDriver() override {
        RegisterDriver(class_, nullptr);
        JoinThreads();
        std::lock_guard lock(mutex_);
        EXPECT_EQ(filesAlive_, 0) << "a device file outlived its handle";
    }

    const GUID& interfaceClass() const { return class_; }

    void SetInstances(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        instances_ = std::move(names);
    }
    void SetOpenError(DWORD error) {
        std::lock_guard lock(mutex_);
        openError_ = error;
    }
    // How the next requests end; AtOnce and the threads use error and bytes. In Keep mode a
    // cancel completes the request with ERROR_OPERATION_ABORTED at once, unless
    // cancelCompletes is false (then the test completes it).
    void SetMode(Mode mode, DWORD error = ERROR_SUCCESS, DWORD bytes = 0,
                 bool cancelCompletes = true) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
        error_ = error;
        bytes_ = bytes;
        cancelCompletes_ = cancelCompletes;
    }
    // While held, every dispatch announces itself and waits until ReleaseDispatch.
    void HoldDispatch() {
        std::lock_guard lock(mutex_);
        holdDispatch_ = true;
    }
    void AwaitHeldDispatch() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return dispatchesHeld_ > 0; });
    }
    void ReleaseDispatch() {
        std::lock_guard lock(mutex_);
        holdDispatch_ = false;
        changed_.notify_all();
    }

    std::vector<std::string> ListInstances() override {
        std::lock_guard lock(mutex_);
        return instances_;
    }
    DWORD Open(const std::string& instance, std::unique_ptr<DeviceFile>& file) override;

    // Kept requests, in order of arrival.
    std::vector<IoRequestPtr> Kept() {
        std::lock_guard lock(mutex_);
        return kept_;
    }
    IoRequestPtr AwaitKept(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return kept_.size() > index; });
        return kept_[index];
    }
    void CompleteKept(std::size_t index, DWORD error, DWORD bytes) {
        const IoRequestPtr request = Kept().at(index);
        MarkCompleted(request.get());
        request->Complete(error, bytes);
    }
    std::vector<const IoRequest*> Cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    std::vector<Dispatched> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<std::string> Opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    int FilesAlive() {
        std::lock_guard lock(mutex_);
        return filesAlive_;
    }
    // How many files have heard that their handle is closed and nothing is under way.
    int ClosedReports() {
        std::lock_guard lock(mutex_);
        return closedReports_;
    }
    void JoinThreads() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

private:
    friend class FakeFile;

    void MarkCompleted(const IoRequest* request) {
        std::lock_guard lock(mutex_);
        completed_.push_back(request);
    }

    // Fills the output as a device would: control requests echo their input, reads get 0xA5.
    static void FillOutput(const IoRequest& request, DWORD bytes) {
        if (request.output() == nullptr) {
            return;
        }
        const DWORD length = std::min(bytes, request.outputLength());
        if (request.kind() == IoRequest::Kind::Control && request.input() != nullptr) {
            std::memcpy(request.output(), request.input(), std::min(length, request.inputLength()));
        } else {
            std::memset(request.output(), 0xA5, length);
        }
    }

    void Dispatch(const DeviceFile* file, const std::string& instance,
                  const IoRequestPtr& request) {
        std::unique_lock lock(mutex_);
        const auto* input = static_cast<const BYTE*>(request->input());
        log_.push_back({request->kind(), request->code(),
                        std::vector<BYTE>(input, input + (input ? request->inputLength() : 0)),
                        request->inputLength(), request->output() == nullptr,
                        request->outputLength(), instance});
        if (holdDispatch_) {
            ++dispatchesHeld_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holdDispatch_; });
            --dispatchesHeld_;
        }
        const Mode mode = mode_;
        const DWORD error = error_;
        const DWORD bytes = bytes_;
        switch (mode) {
            case Mode::AtOnce:
                completed_.push_back(request.get());
                lock.unlock();
                FillOutput(*request, bytes);
                request->Complete(error, bytes);
                break;
            case Mode::Keep:
                kept_.push_back(request);
                keptBy_.push_back(file);
                changed_.notify_all();
                break;
            case Mode::OtherThread:
            case Mode::Race: {
                completed_.push_back(request.get());
                std::thread completer([request, error, bytes] {
                    FillOutput(*request, bytes);
                    request->Complete(error, bytes);
                });
                if (mode == Mode::OtherThread) {
                    lock.unlock();
                    completer.join();
                } else {
                    threads_.push_back(std::move(completer));
                }
                break;
            }
        }
    }

    void Cancel(const IoRequest& request) {
        IoRequestPtr toAbort;
        {
            std::lock_guard lock(mutex_);
            cancelled_.push_back(&request);
            const auto kept = std::find_if(kept_.begin(), kept_.end(),
                                           [&](const auto& k) { return k.get() == &request; });
            const bool done =
                std::find(completed_.begin(), completed_.end(), &request) != completed_.end();
            if (cancelCompletes_ && kept != kept_.end() && !done) {
                toAbort = *kept;
                completed_.push_back(&request);
            }
        }
        if (toAbort) {
            toAbort->Complete(ERROR_OPERATION_ABORTED, 0);
        }
    }

    const GUID class_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> instances_;
    DWORD openError_ = ERROR_SUCCESS;
    Mode mode_ = Mode::AtOnce;
    DWORD error_ = ERROR_SUCCESS;
    DWORD bytes_ = 0;
    bool cancelCompletes_ = true;
    bool holdDispatch_ = false;
    int dispatchesHeld_ = 0;
    std::vector<IoRequestPtr> kept_;
    std::vector<const DeviceFile*> keptBy_;
    std::vector<const IoRequest*> completed_;
    std::vector<const IoRequest*> cancelled_;
    std::vector<Dispatched> log_;
    std::vector<std::string> opened_;
    std::vector<std::thread> threads_;
    int filesAlive_ = 0;
    int closedReports_ = 0;
};

class FakeFile final : public DeviceFile {
public:
    FakeFile(FakeDriver& driver, std::string instance)
        : driver_(driver), instance_(std::move(instance)) {}
    ~FakeFile() override {
        std::lock_guard lock(driver_.mutex_);
        ExpectNothingUnderWay("destroyed");
        EXPECT_EQ(closedReports_, 1) << "device file destroyed without hearing of its close";
        --driver_.filesAlive_;
    }

    void Closed() override {
        std::lock_guard lock(driver_.mutex_);
        ExpectNothingUnderWay("told of its close");
        ++closedReports_;
        ++driver_.closedReports_;
    }

    void DeviceControl(IoRequestPtr request) override {
        driver_.Dispatch(this, instance_, request);
    }
    void Read(IoRequestPtr request) override { driver_.Dispatch(this, instance_, request); }
    void Write(IoRequestPtr request) override { driver_.Dispatch(this, instance_, request); }
    void Cancel(const IoRequest& request) override { driver_.Cancel(request); }

private:
    // The I/O manager destroys a file, and reports its close, only once nothing is under way.
    void ExpectNothingUnderWay(const char* what) {
        for (std::size_t i = 0; i < driver_.kept_.size(); ++i) {
            const IoRequest* request = driver_.kept_[i].get();
            EXPECT_TRUE(driver_.keptBy_[i] != this ||
                        std::find(driver_.completed_.begin(), driver_.completed_.end(), request) !=
                            driver_.completed_.end())
                << "device file " << what << " while a request on it was under way";
        }
    }

    FakeDriver& driver_;
    const std::string instance_;
    int closedReports_ = 0;
};

inline DWORD FakeDriver::Open(const std::string& instance, std::unique_ptr<DeviceFile>& file) {
    std::lock_guard lock(mutex_);
    opened_.push_back(instance);
    if (openError_ != ERROR_SUCCESS) {
        return openError_;
    }
    if (std::find(instances_.begin(), instances_.end(), instance) == instances_.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    file = std::make_unique<FakeFile>(*this, instance);
    ++filesAlive_;
    return ERROR_SUCCESS;
}

}  // namespace pelvane::winapi::fake
