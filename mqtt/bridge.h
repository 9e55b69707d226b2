// The module on the broker: commands from the set topics reach the module through DllPelvane,
// states are published once the module confirmed them, availability follows the module, and the
// module is found again after it left (then restored as configured).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker.h"
#include "config.h"
#include "topics.h"

namespace pelvane::mqtt {

class Bridge : public BrokerListener {
public:
    using Clock = std::chrono::steady_clock;

    Bridge(const Config& config, Broker& broker, std::string_view version);

    // Reads the state file (restore = last) and opens the module.
    void Start();
    // Sends the commands that arrived (the last word of each output wins, in one frame),
    // and opens or checks the module when that is due.
    void Process();
    // How long the loop may wait before Process has something to do.
    int MillisecondsToNext() const;
    // Lets the module go; nothing is sent to it.
    void Stop();

    void OnConnected() override;
    void OnMessage(std::string_view topic, std::string_view payload, bool retained) override;

    const Topics& topics() const { return topics_; }

private:
    // One SendPelvane; true when the module confirmed it.
    bool Exchange(std::uint8_t mask);
    // Exchange, then the confirmed state is kept and published.
    bool Send(std::uint8_t mask);
    void Open();
    void Lose(const std::string& why);
    void Restore();
    void Check();
    void PublishAvailability();
    void PublishDiscovery();
    void PublishStates();

    const Config& config_;
    Broker& broker_;
    std::string version_;
    Topics topics_;
    bool open_ = false;
    // The mask the module last confirmed (or the state file's, until then); the base that
    // commands for single outputs change.
    std::uint8_t mask_ = 0;
    // True once the module confirmed mask_ since it was last opened.
    bool confirmed_ = false;
    std::optional<std::uint8_t> saved_;
    std::vector<Command> pending_;
    Clock::time_point nextOpen_ = Clock::now();
    Clock::time_point lastExchange_ = Clock::now();
    bool absenceLogged_ = false;
    bool saveFailureLogged_ = false;
};

}  // namespace pelvane::mqtt
