// The bridge between the set and state topics and the module.
#include "bridge.h"

#include <algorithm>

#include "DllPelvane.h"
#include "state_file.h"
#include "text.h"

namespace pelvane::mqtt {

namespace {

std::string MaskText(std::uint8_t mask) {
    return std::to_string(mask);
}

}  // namespace

Bridge::Bridge(const Config& config, Broker& broker, std::string_view version)
    : config_(config), broker_(broker), version_(version), topics_(config) {}

void Bridge::Start() {
    if (config_.restore == Restore::Last) {
        std::string why;
        saved_ = LoadMask(config_.stateFile, why);
        if (saved_) {
            mask_ = *saved_;
        } else if (!why.empty()) {
            Log("ignored the state file " + Printable(config_.stateFile, 256) + ": " + why);
        }
    }
    Open();
}

void Bridge::Stop() {
    ClosePelvane();
    open_ = false;
}

bool Bridge::Exchange(std::uint8_t mask) {
    lastExchange_ = Clock::now();
    return SendPelvane(mask);
}

bool Bridge::Send(std::uint8_t mask) {
    if (!Exchange(mask)) {
        return false;
    }
    mask_ = mask;
    confirmed_ = true;
    if (config_.restore == Restore::Last) {
        std::string why;
        if (SaveMask(config_.stateFile, mask, why)) {
            saveFailureLogged_ = false;
        } else if (!saveFailureLogged_) {
            Log("cannot keep the state for restore = last: " + why);
            saveFailureLogged_ = true;
        }
        saved_ = mask;
    }
    PublishStates();
    return true;
}

void Bridge::Open() {
    // A further OpenPelvane keeps what is still open: close first so that the search starts anew.
    ClosePelvane();
    lastExchange_ = Clock::now();
    if (!OpenPelvane()) {
        ClosePelvane();
        nextOpen_ = Clock::now() + std::chrono::seconds(config_.reopenIntervalSeconds);
        if (!absenceLogged_) {
            Log("no module found; looking again every " +
                std::to_string(config_.reopenIntervalSeconds) + " s");
            absenceLogged_ = true;
        }
        PublishAvailability();
        return;
    }
    Log("module opened");
    absenceLogged_ = false;
    open_ = true;
    confirmed_ = false;
    PublishAvailability();
    Restore();
}

void Bridge::Restore() {
    switch (config_.restore) {
        case Restore::None:
            return;
        case Restore::Off:
            if (!Send(0)) {
                Lose("the module did not take the restored state 0 (all off)");
            }
            return;
        case Restore::Last:
            if (!saved_) {
                Log("nothing to restore: no state kept in " + Printable(config_.stateFile, 256));
            } else if (!Send(*saved_)) {
                Lose("the module did not take the restored state " + MaskText(*saved_));
            }
            return;
    }
}

void Bridge::Lose(const std::string& why) {
    Log(why + "; the module is closed and looked for again every " +
        std::to_string(config_.reopenIntervalSeconds) + " s");
    ClosePelvane();
    open_ = false;
    absenceLogged_ = true;
    nextOpen_ = Clock::now() + std::chrono::seconds(config_.reopenIntervalSeconds);
    PublishAvailability();
}

void Bridge::Check() {
    if (confirmed_) {
        // The outputs it already has: a module that left or stopped answering fails this.
        if (!Exchange(mask_)) {
            Lose("the module did not answer the check (state " + MaskText(mask_) + " sent again)");
        }
        return;
    }
    // Its state is not known: look for it again without sending anything.
    ClosePelvane();
    lastExchange_ = Clock::now();
    if (!OpenPelvane()) {
        Lose("the module is gone");
    }
}

void Bridge::Process() {
    if (!pending_.empty()) {
        std::uint8_t wanted = mask_;
        for (const Command& command : pending_) {
            if (command.wholeMask) {
                wanted = command.mask;
            } else if (command.on) {
                wanted = static_cast<std::uint8_t>(wanted | (1u << command.output));
            } else {
                wanted = static_cast<std::uint8_t>(wanted & ~(1u << command.output));
            }
        }
        const std::size_t count = pending_.size();
        pending_.clear();
        if (open_ && !Send(wanted)) {
            Lose("the module did not take the command (state " + MaskText(wanted) + ", from " +
                 std::to_string(count) + " command" + (count > 1 ? "s" : "") +
                 "); no state published");
        }
    }
    const Clock::time_point now = Clock::now();
    const auto interval = std::chrono::seconds(config_.reopenIntervalSeconds);
    if (!open_ && now >= nextOpen_) {
        Open();
    } else if (open_ && now - lastExchange_ >= interval) {
        Check();
    }
}

int Bridge::MillisecondsToNext() const {
    if (!pending_.empty()) {
        return 0;
    }
    const Clock::time_point due =
        open_ ? lastExchange_ + std::chrono::seconds(config_.reopenIntervalSeconds) : nextOpen_;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long>(left + 1, 0, 1000));
}

void Bridge::OnConnected() {
    broker_.Subscribe(topics_.outputSetFilter);
    broker_.Subscribe(topics_.maskSet);
    broker_.Subscribe(topics_.discoveryStatus);
    PublishDiscovery();
    PublishAvailability();
    if (open_ && confirmed_) {
        PublishStates();
    }
}

void Bridge::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
    int output = 0;
    const TopicKind kind = Classify(topics_, topic, output);
    if (kind == TopicKind::DiscoveryStatus) {
        if (payload == "online") {
            PublishDiscovery();
            PublishAvailability();
        }
        return;
    }
    if (kind == TopicKind::Other) {
        return;
    }
    const std::string where = Printable(topic, 256);
    if (kind == TopicKind::NoSuchOutput) {
        Log("ignored a command on " + where + ": the outputs are 1 to 4");
        return;
    }
    if (retained) {
        Log("ignored a retained message on " + where + ": a stale command, not a wish");
        return;
    }
    Command command;
    if (kind == TopicKind::Output) {
        const std::optional<bool> on = ParseSwitch(payload);
        if (!on) {
            Log("ignored \"" + Printable(payload) + "\" on " + where + ": not ON or OFF");
            return;
        }
        command.output = output;
        command.on = *on;
    } else {
        const std::optional<std::uint8_t> mask = ParseMask(payload);
        if (!mask) {
            Log("ignored \"" + Printable(payload) + "\" on " + where +
                ": not a decimal number from 0 to 15");
            return;
        }
        command.wholeMask = true;
        command.mask = *mask;
    }
    if (!open_) {
        Log("dropped \"" + Printable(payload) + "\" on " + where + ": the module is absent");
        return;
    }
    pending_.push_back(command);
}

void Bridge::PublishAvailability() {
    broker_.Publish(topics_.availability, open_ ? "online" : "offline", true);
}

void Bridge::PublishDiscovery() {
    for (int n = 0; n < kOutputCount; ++n) {
        broker_.Publish(topics_.discoveryConfig[n],
                        DiscoveryDocument(config_, topics_, n, version_), true);
    }
}

void Bridge::PublishStates() {
    for (int n = 0; n < kOutputCount; ++n) {
        broker_.Publish(topics_.outputState[n], (mask_ >> n) & 1 ? "ON" : "OFF", true);
    }
    broker_.Publish(topics_.maskState, MaskText(mask_), true);
}

}  // namespace pelvane::mqtt
