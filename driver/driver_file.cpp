// Requests on an open handle of the generic driver: the four control requests, and reads and
// writes on the endpoint the handle is bound to. Every fault of the caller ends the request with
// a Windows error code (driver/README.md has the table); nothing here throws.
#include "driver_file.h"

#include "requests.h"

#include <atomic>
#include <optional>
#include <span>
#include <utility>

namespace pelvane::driver {
namespace {

std::atomic<std::size_t> openInstances{0};

// How deep this thread is in completions that a host called. The I/O manager may drop a closed
// handle's file with its last request, that is inside such a completion, on the host's own
// thread, where the device may not be released.
thread_local int hostCompletions = 0;

// Completes `request` for a host, and lets go of it before the host regains control.
void CompleteForHost(winapi::IoRequestPtr& request, DWORD error, std::size_t bytes) {
    ++hostCompletions;
    std::exchange(request, nullptr)->Complete(error, static_cast<DWORD>(bytes));
    --hostCompletions;
}

std::span<const std::byte> InputOf(const winapi::IoRequest& request) {
    return {static_cast<const std::byte*>(request.input()), request.inputLength()};
}

std::span<std::byte> OutputOf(const winapi::IoRequest& request) {
    return {static_cast<std::byte*>(request.output()), request.outputLength()};
}

// Sets the configuration, then selects each interface of the request, one step after the other.
// A step that the host completes during its call is followed at once; one that the host
// completes on its own thread is followed on the driver's task queue, because a completion may
// not call back into the device.
class ConfigurationJob : public std::enable_shared_from_this<ConfigurationJob> {
public:
    ConfigurationJob(TaskQueue& continuations, std::shared_ptr<Instance> instance,
                     const ConfigurationRequest& record, winapi::IoRequestPtr request)
        : continuations_(continuations),
          instance_(std::move(instance)),
          record_(record),
          request_(std::move(request)) {}

    void Run() {
        for (;;) {
            if (step_ > record_.entryCount) {
                Finish(ERROR_SUCCESS);
                return;
            }
            {
                std::lock_guard lock(mutex_);
                inCall_ = true;
                doneInCall_ = false;
            }
            StartStep();
            DWORD error = ERROR_SUCCESS;
            {
                std::lock_guard lock(mutex_);
                inCall_ = false;
                if (!doneInCall_) {
                    return;  // StepDone continues on the task queue
                }
                error = stepError_;
            }
            if (error != ERROR_SUCCESS) {
                Finish(error);
                return;
            }
            ++step_;
        }
    }

private:
    void StartStep() {
        auto done = [self = shared_from_this()](DWORD error, std::size_t) {
            self->StepDone(error);
        };
        if (step_ == 0) {
            instance_->device->SetConfiguration(
                static_cast<std::uint8_t>(record_.configurationIndex), std::move(done));
            return;
        }
        const InterfaceEntry& entry = record_.entries[step_ - 1];
        instance_->device->SelectInterface(static_cast<std::uint8_t>(entry.interfaceNumber),
                                           static_cast<std::uint8_t>(entry.alternateSetting),
                                           std::move(done));
    }

    void StepDone(DWORD error) {
        {
            std::lock_guard lock(mutex_);
            stepError_ = error;
            if (inCall_) {
                doneInCall_ = true;
                return;
            }
        }
        continuations_.Post([self = shared_from_this()] { self->Resume(); });
    }

    void Resume() {
        if (stepError_ != ERROR_SUCCESS) {
            Finish(stepError_);
            return;
        }
        ++step_;
        Run();
    }

    void Finish(DWORD error) {
        {
            std::lock_guard lock(instance_->mutex);
            instance_->maxTransferSizes.clear();
            instance_->configured = error == ERROR_SUCCESS;
            if (instance_->configured) {
                for (std::size_t i = 0; i < record_.entryCount; ++i) {
                    instance_->maxTransferSizes[static_cast<std::uint8_t>(
                        record_.entries[i].interfaceNumber)] = record_.entries[i].maxTransferSize;
                }
            }
        }
        // The job lets go of the instance before the caller learns of the end, so that a
        // caller closing its last handle then finds the device released. The host may keep
        // this job until it drops its completion; the device does not wait for that.
        instance_.reset();
        std::exchange(request_, nullptr)->Complete(error, 0);
    }

    TaskQueue& continuations_;
    std::shared_ptr<Instance> instance_;
    const ConfigurationRequest record_;
    winapi::IoRequestPtr request_;
    std::size_t step_ = 0;  // 0: the configuration; then one per interface entry

    std::mutex mutex_;
    bool inCall_ = false;
    bool doneInCall_ = false;
    DWORD stepError_ = ERROR_SUCCESS;
};

bool FitsInByte(std::uint32_t value) {
    return value <= 0xFF;
}

// Checks the fields of a configuration request; the record's size has been checked.
bool ValidConfiguration(const ConfigurationRequest& record) {
    if (record.entryCount == 0 || record.entryCount > MaxInterfaceEntries ||
        !FitsInByte(record.configurationIndex)) {
        return false;
    }
    for (std::size_t i = 0; i < record.entryCount; ++i) {
        const InterfaceEntry& entry = record.entries[i];
        if (!FitsInByte(entry.interfaceNumber) || !FitsInByte(entry.alternateSetting) ||
            entry.maxTransferSize == 0) {
            return false;
        }
    }
    return true;
}

// The transfers of one handle still under way, so that a cancellation finds them. Shared with
// their completions, which may run after the handle has been closed. The I/O manager holds back
// a cancellation that comes while Read or Write is still running and passes it on once they
// have returned, so by then the host's transfer is recorded (or has ended).
class PendingTransfers {
public:
    std::uint64_t Add(const winapi::IoRequest* request) {
        std::lock_guard lock(mutex_);
        entries_.emplace(next_, Entry{request, nullptr});
        return next_++;
    }

    void Remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }

    // Records the host's transfer once Submit has returned, unless it has already ended.
    void Started(std::uint64_t id, const std::shared_ptr<UsbTransfer>& transfer) {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(id); found != entries_.end()) {
            found->second.transfer = transfer;
        }
    }

    // The host's transfer for `request`; null when the request is not a transfer under way.
    std::shared_ptr<UsbTransfer> Find(const winapi::IoRequest& request) {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : entries_) {
            if (entry.request == &request) {
                return entry.transfer;
            }
        }
        return nullptr;
    }

private:
    struct Entry {
        // Alive while its entry is: the entry goes before the request is completed.
        const winapi::IoRequest* request;
        std::shared_ptr<UsbTransfer> transfer;
    };

    std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 0;
};

class DriverFile : public winapi::DeviceFile {
public:
    DriverFile(GenericDriver& driver, std::shared_ptr<Instance> instance)
        : driver_(driver),
          instance_(std::move(instance)),
          pending_(std::make_shared<PendingTransfers>()) {}

    ~DriverFile() override { LetGoOfInstance(); }

    void DeviceControl(winapi::IoRequestPtr request) override {
        if (!instance_->device->Connected()) {
            request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
            return;
        }
        switch (request->code()) {
            case RequestQueryDriverInfo:
                QueryDriverInfo(*request);
                return;
            case RequestQueryDescriptor:
                QueryDescriptor(std::move(request));
                return;
            case RequestApplyConfiguration:
                ApplyConfiguration(std::move(request));
                return;
            case RequestBindEndpoint:
                BindEndpoint(*request);
                return;
            default:
                request->Complete(ERROR_INVALID_FUNCTION, 0);
                return;
        }
    }

    void Read(winapi::IoRequestPtr request) override { Transfer(std::move(request), true); }
    void Write(winapi::IoRequestPtr request) override { Transfer(std::move(request), false); }

    // Control requests cannot be called back: they end when the device answers.
    void Cancel(const winapi::IoRequest& request) override {
        std::shared_ptr<UsbTransfer> transfer = pending_->Find(request);
        std::shared_ptr<Instance> instance;
        {
            std::lock_guard lock(mutex_);
            instance = instance_;
        }
        // A transfer found is one whose request was still under way, so the handle still held
        // the instance; only a race with its own end can have let go of it since.
        if (transfer && instance) {
            instance->device->Cancel(*transfer);
        }
    }

    // The device is released with the last handle, before CloseHandle returns, even while a
    // host's thread is still finishing the completion of the handle's last request. Inside a
    // host's completion it may not be: the file's end lets go of it then, as for a handle closed
    // with requests under way.
    void Closed() override {
        if (hostCompletions == 0) {
            LetGoOfInstance();
        }
    }

private:
    struct Binding {
        EndpointInfo endpoint;
        std::uint32_t maxTransferSize = 0;
    };

    void QueryDriverInfo(winapi::IoRequest& request) {
        if (request.inputLength() != 0) {
            request.Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        std::span<std::byte> out = OutputOf(request);
        if (out.size() < DriverInfoReplySize) {
            request.Complete(ERROR_INSUFFICIENT_BUFFER, 0);
            return;
        }
        const std::uint16_t version = driver_.InterfaceVersion();
        std::fill_n(out.begin(), DriverInfoReplySize, std::byte{0});
        out[0] = static_cast<std::byte>(version & 0xFF);
        out[1] = static_cast<std::byte>(version >> 8);
        request.Complete(ERROR_SUCCESS, DriverInfoReplySize);
    }

    void QueryDescriptor(winapi::IoRequestPtr request) {
        std::span<const std::byte> input = InputOf(*request);
        if (input.size() != DescriptorQuerySize) {
            request->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const DescriptorQuery query = ParseDescriptorQuery(input.first<DescriptorQuerySize>());
        if (query.recipient != RecipientDevice) {
            request->Complete(ERROR_NOT_SUPPORTED, 0);
            return;
        }
        std::span<std::byte> out = OutputOf(*request);
        instance_->device->ReadDescriptor(query.type, query.index, query.language, out,
                                          [request](DWORD error, std::size_t bytes) mutable {
                                              CompleteForHost(request, error, bytes);
                                          });
    }

    void ApplyConfiguration(winapi::IoRequestPtr request) {
        std::span<const std::byte> input = InputOf(*request);
        if (input.size() != ConfigurationRequestSize) {
            request->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const ConfigurationRequest record =
            ParseConfigurationRequest(input.first<ConfigurationRequestSize>());
        if (!ValidConfiguration(record)) {
            request->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        std::make_shared<ConfigurationJob>(driver_.Continuations(), instance_, record,
                                           std::move(request))
            ->Run();
    }

    void BindEndpoint(winapi::IoRequest& request) {
        std::span<const std::byte> input = InputOf(request);
        if (input.size() != BindRequestSize) {
            request.Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const auto address = std::to_integer<std::uint8_t>(input[0]);
        // A bind that fails leaves the handle unbound rather than on its previous endpoint.
        {
            std::lock_guard lock(mutex_);
            binding_.reset();
        }
        Binding binding;
        DWORD error = ERROR_SUCCESS;
        {
            std::lock_guard lock(instance_->mutex);
            if (!instance_->configured) {
                error = ERROR_NOT_READY;
            } else if (!instance_->device->FindEndpoint(address, binding.endpoint) ||
                       !instance_->maxTransferSizes.contains(binding.endpoint.interfaceNumber)) {
                // Not an endpoint of an interface that this driver selected.
                error = ERROR_NOT_FOUND;
            } else if (binding.endpoint.type != EndpointType::Bulk &&
                       binding.endpoint.type != EndpointType::Interrupt) {
                error = ERROR_NOT_SUPPORTED;
            } else {
                binding.maxTransferSize =
                    instance_->maxTransferSizes.at(binding.endpoint.interfaceNumber);
            }
        }
        if (error == ERROR_SUCCESS) {
            std::lock_guard lock(mutex_);
            binding_ = binding;
        }
        request.Complete(error, 0);
    }

    void Transfer(winapi::IoRequestPtr request, bool in) {
        if (!instance_->device->Connected()) {
            request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
            return;
        }
        std::optional<Binding> binding;
        {
            std::lock_guard lock(mutex_);
            binding = binding_;
        }
        const DWORD length = in ? request->outputLength() : request->inputLength();
        DWORD error = ERROR_SUCCESS;
        if (!binding) {
            error = ERROR_NOT_READY;
        } else if (((binding->endpoint.address & 0x80) != 0) != in) {
            error = ERROR_INVALID_FUNCTION;
        } else if (length > binding->maxTransferSize) {
            error = ERROR_BAD_LENGTH;
        }
        if (error != ERROR_SUCCESS) {
            request->Complete(error, 0);
            return;
        }
        // An OUT transfer only reads from the caller's bytes.
        std::span<std::byte> data =
            in ? OutputOf(*request)
               : std::span(const_cast<std::byte*>(InputOf(*request).data()), length);
        const std::uint64_t id = pending_->Add(request.get());
        std::shared_ptr<UsbTransfer> transfer = instance_->device->Submit(
            binding->endpoint, data,
            [pending = pending_, id, request](DWORD result, std::size_t bytes) mutable {
                pending->Remove(id);
                CompleteForHost(request, result, bytes);
            });
        if (!transfer) {
            return;  // the completion has run with the error
        }
        pending_->Started(id, transfer);
    }

    void LetGoOfInstance() {
        std::shared_ptr<Instance> instance;
        {
            std::lock_guard lock(mutex_);
            instance = std::move(instance_);
        }
        // Inside a host's completion the instance goes on the driver's own thread instead.
        if (instance && hostCompletions > 0) {
            driver_.Continuations().Post([instance = std::move(instance)] {});
        }
    }

    GenericDriver& driver_;
    // Let go of once the handle is closed and nothing is under way on it; until then every
    // request may use it without the lock.
    std::shared_ptr<Instance> instance_;
    const std::shared_ptr<PendingTransfers> pending_;
    std::mutex mutex_;
    std::optional<Binding> binding_;
};

}  // namespace

Instance::Instance(std::shared_ptr<UsbHost> usbHost, std::shared_ptr<UsbDevice> usbDevice)
    : host(std::move(usbHost)), device(std::move(usbDevice)) {
    ++openInstances;
}

Instance::~Instance() {
    --openInstances;
}

std::size_t OpenInstanceCount() {
    return openInstances;
}

std::unique_ptr<winapi::DeviceFile> MakeDriverFile(GenericDriver& driver,
                                                   std::shared_ptr<Instance> instance) {
    return std::make_unique<DriverFile>(driver, std::move(instance));
}

}  // namespace pelvane::driver
