// The bridge's topics, what their payloads may hold, and Home Assistant's discovery documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace pelvane::mqtt {

inline constexpr int kOutputCount = 4;

struct Topics {
    explicit Topics(const Config& config);

    std::string availability;
    std::string outputSet[kOutputCount];
    std::string outputState[kOutputCount];
    std::string maskSet;
    std::string maskState;
    std::string outputSetFilter;  // PREFIX/ID/output/+/set
    std::string outputBase;       // PREFIX/ID/output/
    std::string discoveryStatus;  // DISCOVERY/status, where Home Assistant says it is online
    std::string discoveryConfig[kOutputCount];
};

// A command as a topic and its payload name it.
struct Command {
    bool wholeMask = false;
    int output = 0;  // 0 to 3, when !wholeMask
    bool on = false;
    std::uint8_t mask = 0;  // when wholeMask
};

// NoSuchOutput: PREFIX/ID/output/X/set for an X that is not 1 to 4.
enum class TopicKind { Output, Mask, DiscoveryStatus, NoSuchOutput, Other };

// Which of the subscribed topics `topic` is; for an output, its index 0 to 3 in `output`.
TopicKind Classify(const Topics& topics, std::string_view topic, int& output);

// "ON" or "OFF", exactly.
std::optional<bool> ParseSwitch(std::string_view payload);
// A decimal number from 0 to 15, digits only.
std::optional<std::uint8_t> ParseMask(std::string_view payload);

// The retained discovery document of output `output` (0 to 3).
std::string DiscoveryDocument(const Config& config, const Topics& topics, int output,
                              std::string_view version);

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

}  // namespace pelvane::mqtt
