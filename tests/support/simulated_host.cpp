// The simulated host's devices: descriptors parsed for their interfaces and endpoints, the
// command/reply exchange, scripted faults, and what tests observe. One lock per device guards
// its state; completions always run with no lock held.
#include "simulated_host.h"

#include "task_queue.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <span>

namespace pelvane::driver {

class SimulatedHost::Worker : public TaskQueue {};

namespace {

constexpr std::uint8_t kDeviceDescriptor = 1;
constexpr std::uint8_t kConfigurationDescriptor = 2;
constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kEndpointDescriptor = 5;

struct ParsedInterface {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::vector<EndpointInfo> endpoints;
};

std::uint8_t At(std::span<const std::byte> bytes, std::size_t at) {
    return std::to_integer<std::uint8_t>(bytes[at]);
}

// The interfaces and endpoints of a configuration descriptor. Parsing stops at the first
// descriptor whose length does not fit, so any bytes are safe.
std::vector<ParsedInterface> ParseConfiguration(std::span<const std::byte> bytes) {
    std::vector<ParsedInterface> interfaces;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const std::size_t length = At(bytes, at);
        const std::uint8_t type = At(bytes, at + 1);
        if (length < 2 || length > bytes.size() - at) {
            break;
        }
        if (type == kInterfaceDescriptor && length >= 9) {
            interfaces.push_back({At(bytes, at + 2), At(bytes, at + 3), {}});
        } else if (type == kEndpointDescriptor && length >= 7 && !interfaces.empty()) {
            interfaces.back().endpoints.push_back(DecodeEndpoint(
                At(bytes, at + 2), At(bytes, at + 3),
                static_cast<std::uint16_t>(At(bytes, at + 4) | At(bytes, at + 5) << 8),
                interfaces.back().number));
        }
        at += length;
    }
    return interfaces;
}

// Appends the low byte of each value.
template <typename... Values>
void Append(std::vector<std::byte>& out, Values... values) {
    (out.push_back(static_cast<std::byte>(static_cast<unsigned>(values) & 0xFF)), ...);
}

struct SimulatedTransfer : UsbTransfer {
    std::uint64_t session = 0;
    std::uint64_t generation = 0;
    bool in = false;
    std::span<std::byte> data;
    Completion done;
    Exchange step;  // writes: what the device does with this one
    bool finished = false;
};

struct Ending {
    Completion done;
    DWORD error;
    std::size_t bytes;
};

}  // namespace

struct SimulatedDevice::State : std::enable_shared_from_this<SimulatedDevice::State> {
    State(std::shared_ptr<SimulatedHost::Worker> queue, DeviceDescriptors reported)
        : worker(std::move(queue)), descriptors(std::move(reported)) {}

    // Each runs with `mutex` held and leaves the completions to run in `endings`.
    void Finish(SimulatedTransfer& transfer, DWORD error, std::size_t bytes);
    void ServeReads();
    void ApplyWrite(SimulatedTransfer& transfer);
    bool Current(std::uint64_t sessionGeneration) const {
        return plugged && sessionGeneration == generation;
    }
    const ParsedInterface* FindInterface(std::uint8_t number, std::uint8_t alternate) const;
    bool FindClaimedEndpoint(std::uint8_t address, EndpointInfo& endpoint) const;

    // Each takes the lock itself.
    DWORD Open(std::shared_ptr<UsbDevice>& device);
    void Close(std::uint64_t session, std::uint64_t sessionGeneration);
    void Advance(const std::shared_ptr<SimulatedTransfer>& transfer);
    void Cancel(const UsbTransfer& transfer);
    void Unplug();
    // Runs the completions gathered under the lock, then an unplug that one of them made due.
    void Settle(std::unique_lock<std::mutex>& lock);
    // Runs `effect` under the lock unless the device left or the operation is made to fail,
    // now or on the host's thread as the control timing says, then completes.
    template <typename Effect>
    void Control(std::uint64_t sessionGeneration, ControlOperation operation, Effect effect,
                 Completion done);

    const std::shared_ptr<SimulatedHost::Worker> worker;
    const DeviceDescriptors descriptors;

    mutable std::mutex mutex;
    std::vector<Ending> endings;
    std::string place;
    bool unplugDue = false;

    // Script.
    Exchange defaultExchange;
    std::deque<Exchange> steps;
    When controlTiming = When::AtOnce;
    When transferTiming = When::AtOnce;
    std::chrono::milliseconds transferDelay{0};
    std::array<DWORD, 3> controlFailures{};
    DWORD openFailure = ERROR_SUCCESS;
    bool unplugOnOpen = false;
    std::optional<std::size_t> unplugAfter;

    // Presence and the state of the current enumeration (a replug starts a new one).
    bool plugged = true;
    std::uint64_t generation = 0;
    int activeConfiguration = -1;
    std::vector<ParsedInterface> interfaces;               // of the active configuration
    std::map<std::uint8_t, std::uint8_t> claimed;          // interface -> selected setting
    std::vector<std::shared_ptr<SimulatedTransfer>> live;  // not finished yet
    std::deque<std::shared_ptr<SimulatedTransfer>> waitingReads;
    std::deque<std::vector<std::byte>> replies;

    // Observation.
    std::uint64_t nextSession = 0;
    std::size_t openSessions = 0;
    std::size_t opens = 0;
    std::size_t writesSubmitted = 0;
    std::size_t readsSubmitted = 0;
    std::vector<std::vector<std::byte>> written;
    std::vector<std::uint8_t> configurationsSet;
    std::vector<InterfaceSelection> interfacesSelected;
};

namespace {

// The device as one UsbHost::Open gave it. After an unplug it stays tied to the enumeration
// it was opened in, so it never sees the device come back.
class SimulatedUsbDevice : public UsbDevice {
public:
    using State = SimulatedDevice::State;

    SimulatedUsbDevice(std::shared_ptr<State> state, std::uint64_t session,
                       std::uint64_t generation)
        : state_(std::move(state)), session_(session), generation_(generation) {}

    ~SimulatedUsbDevice() override { state_->Close(session_, generation_); }

    void ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t,
                        std::span<std::byte> out, Completion done) override {
        state_->Control(
            generation_, ControlOperation::Descriptor,
            [type, index, out](State& state, std::size_t& bytes) -> DWORD {
                const std::vector<std::byte>* source = nullptr;
                if (type == kDeviceDescriptor) {
                    source = &state.descriptors.device;
                } else if (type == kConfigurationDescriptor &&
                           index < state.descriptors.configurations.size()) {
                    source = &state.descriptors.configurations[index];
                }
                if (source == nullptr) {
                    return ERROR_GEN_FAILURE;  // a device stalls a request for what it lacks
                }
                bytes = std::min(out.size(), source->size());
                std::copy_n(source->begin(), bytes, out.begin());
                return ERROR_SUCCESS;
            },
            std::move(done));
    }

    void SetConfiguration(std::uint8_t configurationIndex, Completion done) override {
        state_->Control(
            generation_, ControlOperation::Configuration,
            [configurationIndex](State& state, std::size_t&) -> DWORD {
                if (configurationIndex >= state.descriptors.configurations.size()) {
                    return ERROR_INVALID_PARAMETER;
                }
                if (state.activeConfiguration != configurationIndex) {
                    if (!state.claimed.empty()) {
                        return ERROR_BUSY;
                    }
                    state.activeConfiguration = configurationIndex;
                    state.interfaces =
                        ParseConfiguration(state.descriptors.configurations[configurationIndex]);
                }
                state.configurationsSet.push_back(configurationIndex);
                return ERROR_SUCCESS;
            },
            std::move(done));
    }

    void SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                         Completion done) override {
        state_->Control(
            generation_, ControlOperation::Interface,
            [interfaceNumber, alternateSetting](State& state, std::size_t&) -> DWORD {
                if (state.FindInterface(interfaceNumber, alternateSetting) == nullptr) {
                    return ERROR_NOT_FOUND;
                }
                state.claimed[interfaceNumber] = alternateSetting;
                state.interfacesSelected.push_back({interfaceNumber, alternateSetting});
                return ERROR_SUCCESS;
            },
            std::move(done));
    }

    bool FindEndpoint(std::uint8_t address, EndpointInfo& endpoint) override {
        std::lock_guard lock(state_->mutex);
        return state_->Current(generation_) && state_->FindClaimedEndpoint(address, endpoint);
    }

    std::shared_ptr<UsbTransfer> Submit(const EndpointInfo& endpoint, std::span<std::byte> data,
                                        Completion done) override {
        auto transfer = std::make_shared<SimulatedTransfer>();
        bool later = false;
        std::chrono::milliseconds delay{0};
        DWORD error = ERROR_SUCCESS;
        {
            std::lock_guard lock(state_->mutex);
            transfer->in = (endpoint.address & 0x80) != 0;
            ++(transfer->in ? state_->readsSubmitted : state_->writesSubmitted);
            EndpointInfo claimed;
            if (!state_->Current(generation_)) {
                error = ERROR_DEVICE_NOT_CONNECTED;
            } else if (!state_->FindClaimedEndpoint(endpoint.address, claimed)) {
                error = ERROR_INVALID_PARAMETER;
            } else {
                transfer->session = session_;
                transfer->generation = generation_;
                transfer->data = data;
                transfer->done = std::move(done);
                if (!transfer->in) {
                    if (state_->steps.empty()) {
                        transfer->step = state_->defaultExchange;
                    } else {
                        transfer->step = std::move(state_->steps.front());
                        state_->steps.pop_front();
                    }
                }
                state_->live.push_back(transfer);
                later = state_->transferTiming == When::Later;
                delay = state_->transferDelay;
            }
        }
        if (error != ERROR_SUCCESS) {
            done(error, 0);  // NOLINT(bugprone-use-after-move): moved only on success
            return nullptr;
        }
        if (later) {
            state_->worker->Post([state = state_, transfer] { state->Advance(transfer); }, delay);
        } else {
            state_->Advance(transfer);
        }
        return transfer;
    }

    void Cancel(UsbTransfer& transfer) override { state_->Cancel(transfer); }

    bool Connected() const override {
        std::lock_guard lock(state_->mutex);
        return state_->Current(generation_);
    }

private:
    const std::shared_ptr<State> state_;
    const std::uint64_t session_;
    const std::uint64_t generation_;
};

}  // namespace

void SimulatedDevice::State::Finish(SimulatedTransfer& transfer, DWORD error, std::size_t bytes) {
    if (transfer.finished) {
        return;
    }
    transfer.finished = true;
    std::erase_if(live, [&](const auto& entry) { return entry.get() == &transfer; });
    std::erase_if(waitingReads, [&](const auto& entry) { return entry.get() == &transfer; });
    endings.push_back({std::move(transfer.done), error, bytes});
    transfer.done = nullptr;
    if (unplugAfter && --*unplugAfter == 0) {
        unplugAfter.reset();
        unplugDue = true;
    }
}

void SimulatedDevice::State::ServeReads() {
    while (!replies.empty() && !waitingReads.empty()) {
        std::shared_ptr<SimulatedTransfer> read = waitingReads.front();
        waitingReads.pop_front();
        const std::vector<std::byte> reply = std::move(replies.front());
        replies.pop_front();
        // A device that sends more than the read asked for overflows it, as on a real bus.
        const std::size_t bytes = std::min(read->data.size(), reply.size());
        std::copy_n(reply.begin(), bytes, read->data.begin());
        Finish(*read, reply.size() > bytes ? ERROR_MORE_DATA : ERROR_SUCCESS, bytes);
    }
}

void SimulatedDevice::State::ApplyWrite(SimulatedTransfer& transfer) {
    const Exchange& step = transfer.step;
    std::span<const std::byte> data = transfer.data;
    auto receive = [&](std::size_t bytes) {
        written.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(bytes));
    };
    switch (step.kind) {
        case Exchange::Kind::Echo:
            receive(data.size());
            replies.emplace_back(data.begin(), data.end());
            break;
        case Exchange::Kind::Reply:
            receive(data.size());
            replies.push_back(step.bytes);
            break;
        case Exchange::Kind::NoReply:
            receive(data.size());
            break;
        case Exchange::Kind::ShortReply:
            receive(data.size());
            replies.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  step.count, data.size())));
            break;
        case Exchange::Kind::WriteError:
            Finish(transfer, step.error, 0);
            return;
        case Exchange::Kind::ShortWrite: {
            const std::size_t bytes = std::min(step.count, data.size());
            receive(bytes);
            Finish(transfer, ERROR_SUCCESS, bytes);
            return;
        }
    }
    Finish(transfer, ERROR_SUCCESS, data.size());
}

const ParsedInterface* SimulatedDevice::State::FindInterface(std::uint8_t number,
                                                             std::uint8_t alternate) const {
    for (const ParsedInterface& candidate : interfaces) {
        if (candidate.number == number && candidate.alternate == alternate) {
            return &candidate;
        }
    }
    return nullptr;
}

bool SimulatedDevice::State::FindClaimedEndpoint(std::uint8_t address,
                                                 EndpointInfo& endpoint) const {
    for (const auto& [number, alternate] : claimed) {
        if (const ParsedInterface* found = FindInterface(number, alternate)) {
            for (const EndpointInfo& candidate : found->endpoints) {
                if (candidate.address == address) {
                    endpoint = candidate;
                    return true;
                }
            }
        }
    }
    return false;
}

DWORD SimulatedDevice::State::Open(std::shared_ptr<UsbDevice>& device) {
    {
        std::lock_guard lock(mutex);
        if (!plugged) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (openFailure != ERROR_SUCCESS) {
            return openFailure;
        }
        ++opens;
        ++openSessions;
        device =
            std::make_shared<SimulatedUsbDevice>(shared_from_this(), nextSession++, generation);
        if (!std::exchange(unplugOnOpen, false)) {
            return ERROR_SUCCESS;
        }
    }
    Unplug();
    return ERROR_SUCCESS;
}

void SimulatedDevice::State::Close(std::uint64_t session, std::uint64_t sessionGeneration) {
    std::unique_lock lock(mutex);
    --openSessions;
    for (const auto& transfer : std::vector(live)) {
        if (transfer->session == session) {
            Finish(*transfer, ERROR_OPERATION_ABORTED, 0);
        }
    }
    // Closing gives the interfaces back, as the kernel does when a device file is closed.
    if (Current(sessionGeneration)) {
        claimed.clear();
    }
    Settle(lock);
}

void SimulatedDevice::State::Advance(const std::shared_ptr<SimulatedTransfer>& transfer) {
    std::unique_lock lock(mutex);
    if (transfer->finished) {
        return;  // cancelled, or the device left, while it waited for its time
    }
    if (transfer->in) {
        waitingReads.push_back(transfer);
    } else {
        ApplyWrite(*transfer);
    }
    ServeReads();
    Settle(lock);
}

void SimulatedDevice::State::Cancel(const UsbTransfer& transfer) {
    std::unique_lock lock(mutex);
    // Only transfers of this host come here; one no longer live has ended.
    for (const auto& entry : live) {
        if (entry.get() == &transfer) {
            std::shared_ptr<SimulatedTransfer> keep = entry;
            Finish(*keep, ERROR_OPERATION_ABORTED, 0);
            break;
        }
    }
    Settle(lock);
}

void SimulatedDevice::State::Unplug() {
    std::unique_lock lock(mutex);
    if (!plugged) {
        return;
    }
    plugged = false;
    unplugAfter.reset();
    for (const auto& transfer : std::vector(live)) {
        Finish(*transfer, ERROR_DEVICE_NOT_CONNECTED, 0);
    }
    unplugDue = false;
    replies.clear();
    claimed.clear();
    interfaces.clear();
    activeConfiguration = -1;
    Settle(lock);
}

void SimulatedDevice::State::Settle(std::unique_lock<std::mutex>& lock) {
    std::vector<Ending> now = std::move(endings);
    endings.clear();
    const bool unplug = std::exchange(unplugDue, false);
    lock.unlock();
    for (Ending& ending : now) {
        ending.done(ending.error, ending.bytes);
    }
    if (unplug) {
        Unplug();
    }
}

template <typename Effect>
void SimulatedDevice::State::Control(std::uint64_t sessionGeneration, ControlOperation operation,
                                     Effect effect, Completion done) {
    auto work = [state = shared_from_this(), sessionGeneration, operation, effect,
                 done = std::move(done)] {
        DWORD error = ERROR_SUCCESS;
        std::size_t bytes = 0;
        {
            std::lock_guard lock(state->mutex);
            const DWORD failure = state->controlFailures[static_cast<std::size_t>(operation)];
            if (!state->Current(sessionGeneration)) {
                error = ERROR_DEVICE_NOT_CONNECTED;
            } else if (failure != ERROR_SUCCESS) {
                error = failure;
            } else {
                error = effect(*state, bytes);
            }
        }
        done(error, bytes);
    };
    bool later = false;
    {
        std::lock_guard lock(mutex);
        later = controlTiming == When::Later;
    }
    if (later) {
        worker->Post(std::move(work));
    } else {
        work();
    }
}

void SimulatedDevice::SetExchange(Exchange exchange) {
    std::lock_guard lock(state_->mutex);
    state_->defaultExchange = std::move(exchange);
}

void SimulatedDevice::QueueExchanges(std::vector<Exchange> steps) {
    std::lock_guard lock(state_->mutex);
    for (Exchange& step : steps) {
        state_->steps.push_back(std::move(step));
    }
}

void SimulatedDevice::SetControlTiming(When when) {
    std::lock_guard lock(state_->mutex);
    state_->controlTiming = when;
}

void SimulatedDevice::SetTransferTiming(When when, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->transferTiming = when;
    state_->transferDelay = when == When::Later ? delay : std::chrono::milliseconds{0};
}

void SimulatedDevice::FailControl(ControlOperation operation, DWORD error) {
    std::lock_guard lock(state_->mutex);
    state_->controlFailures[static_cast<std::size_t>(operation)] = error;
}

void SimulatedDevice::FailOpen(DWORD error) {
    std::lock_guard lock(state_->mutex);
    state_->openFailure = error;
}

void SimulatedDevice::UnplugOnNextOpen() {
    std::lock_guard lock(state_->mutex);
    state_->unplugOnOpen = true;
}

void SimulatedDevice::UnplugAfterTransfers(std::size_t transfers) {
    if (transfers == 0) {
        Unplug();
        return;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->plugged) {
        state_->unplugAfter = transfers;
    }
}

void SimulatedDevice::Unplug() {
    state_->Unplug();
}

void SimulatedDevice::Replug() {
    std::lock_guard lock(state_->mutex);
    if (state_->plugged) {
        return;
    }
    state_->plugged = true;
    ++state_->generation;
}

bool SimulatedDevice::Plugged() const {
    std::lock_guard lock(state_->mutex);
    return state_->plugged;
}

void SimulatedDevice::SetPlace(std::string place) {
    std::lock_guard lock(state_->mutex);
    state_->place = std::move(place);
}

std::string SimulatedDevice::Place() const {
    std::lock_guard lock(state_->mutex);
    return state_->place;
}

std::vector<std::vector<std::byte>> SimulatedDevice::Written() const {
    std::lock_guard lock(state_->mutex);
    return state_->written;
}

std::size_t SimulatedDevice::WritesSubmitted() const {
    std::lock_guard lock(state_->mutex);
    return state_->writesSubmitted;
}

std::size_t SimulatedDevice::ReadsSubmitted() const {
    std::lock_guard lock(state_->mutex);
    return state_->readsSubmitted;
}

std::size_t SimulatedDevice::Opens() const {
    std::lock_guard lock(state_->mutex);
    return state_->opens;
}

bool SimulatedDevice::IsOpen() const {
    std::lock_guard lock(state_->mutex);
    return state_->openSessions > 0;
}

std::vector<std::uint8_t> SimulatedDevice::ConfigurationsSet() const {
    std::lock_guard lock(state_->mutex);
    return state_->configurationsSet;
}

std::vector<InterfaceSelection> SimulatedDevice::InterfacesSelected() const {
    std::lock_guard lock(state_->mutex);
    return state_->interfacesSelected;
}

SimulatedHost::SimulatedHost() : worker_(std::make_shared<Worker>()) {}

SimulatedHost::~SimulatedHost() {
    worker_->Stop();
}

std::shared_ptr<SimulatedDevice> SimulatedHost::AddDevice(const std::string& name,
                                                          DeviceDescriptors descriptors) {
    if (name.empty() || name.find_first_of("#\\") != std::string::npos) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    for (const auto& entry : devices_) {
        if (entry.first == name) {
            return nullptr;
        }
    }
    std::shared_ptr<SimulatedDevice> device(new SimulatedDevice(
        std::make_shared<SimulatedDevice::State>(worker_, std::move(descriptors))));
    device->SetPlace("1-" + std::to_string(devices_.size() + 1));
    devices_.emplace_back(name, device);
    return device;
}

std::shared_ptr<SimulatedDevice> SimulatedHost::Device(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : devices_) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return nullptr;
}

std::vector<std::string> SimulatedHost::ListDevices() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, device] : devices_) {
        if (device->Plugged()) {
            names.push_back(name);
        }
    }
    return names;
}

DWORD SimulatedHost::Open(const std::string& name, std::shared_ptr<UsbDevice>& device) {
    std::shared_ptr<SimulatedDevice> found = Device(name);
    if (!found) {
        return ERROR_FILE_NOT_FOUND;
    }
    return found->state_->Open(device);
}

std::string SimulatedHost::Place(const std::string& name) {
    std::shared_ptr<SimulatedDevice> found = Device(name);
    return found && found->Plugged() ? found->Place() : std::string();
}

DeviceDescriptors BuildDescriptors(const DeviceShape& shape) {
    DeviceDescriptors descriptors;
    Append(descriptors.device, 18, kDeviceDescriptor, 0x10, 0x01, 0, 0, 0, 8, shape.vendor,
           shape.vendor >> 8u, shape.product, shape.product >> 8u, 0x00, 0x01, 0, 0, 0, 1);
    const std::size_t endpoints = shape.endpoints.size();
    const unsigned total = static_cast<unsigned>(9 + 9 + 7 * endpoints);
    std::vector<std::byte> configuration;
    Append(configuration, 9, kConfigurationDescriptor, total, total >> 8, 1, 1, 0, 0x80, 50);
    Append(configuration, 9, kInterfaceDescriptor, shape.interfaceNumber, 0,
           static_cast<unsigned>(endpoints), 0xFF, 0, 0, 0);
    for (const EndpointInfo& endpoint : shape.endpoints) {
        Append(configuration, 7, kEndpointDescriptor, endpoint.address,
               static_cast<unsigned>(endpoint.type), endpoint.maxPacketSize,
               endpoint.maxPacketSize >> 8u, 10);
    }
    descriptors.configurations.push_back(std::move(configuration));
    return descriptors;
}

DeviceDescriptors ModuleDescriptors() {
    return BuildDescriptors(
        {0x0C70,
         0x0000,
         0,
         {{0x02, EndpointType::Interrupt, 8, 0}, {0x81, EndpointType::Interrupt, 8, 0}}});
}

DeviceDescriptors OtherDeviceDescriptors() {
    DeviceShape shape{
        0x16C0,
        0x05DC,
        0,
        {{0x02, EndpointType::Interrupt, 8, 0}, {0x81, EndpointType::Interrupt, 8, 0}}};
    return BuildDescriptors(shape);
}

}  // namespace pelvane::driver
