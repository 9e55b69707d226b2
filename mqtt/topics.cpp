// Topic names, payloads and discovery documents.
#include "topics.h"

#include <cstdio>

namespace pelvane::mqtt {

// Builds each name once, so that subscribing, publishing and Classify compare the same strings.
// Topics number the outputs from 1 and the arrays from 0: with prefix "p" and id "a", outputSet[0]
// is "p/a/output/1/set".
Topics::Topics(const Config& config) {
    const std::string base = config.topicPrefix + "/" + config.id + "/";
    availability = base + "availability";
    for (int n = 0; n < kOutputCount; ++n) {
        const std::string output = base + "output/" + std::to_string(n + 1) + "/";
        outputSet[n] = output + "set";
        outputState[n] = output + "state";
        // The middle part equals the unique_id that DiscoveryDocument writes, for example
        // "pelvane_a_output_1"; keep the two in step.
        discoveryConfig[n] = config.discoveryPrefix + "/switch/pelvane_" + config.id + "_output_" +
                             std::to_string(n + 1) + "/config";
    }
    maskSet = base + "mask/set";
    maskState = base + "mask/state";
    outputSetFilter = base + "output/+/set";
    outputBase = base + "output/";
    discoveryStatus = config.discoveryPrefix + "/status";
}

// Compares whole topics first and patterns last. `output` is written only when the result is
// Output.
TopicKind Classify(const Topics& topics, std::string_view topic, int& output) {
    for (int n = 0; n < kOutputCount; ++n) {
        if (topic == topics.outputSet[n]) {
            output = n;
            return TopicKind::Output;
        }
    }
    if (topic == topics.maskSet) {
        return TopicKind::Mask;
    }
    if (topic == topics.discoveryStatus) {
        return TopicKind::DiscoveryStatus;
    }
    // Must come after the exact matches, since "p/a/output/1/set" fits this pattern too. What gets
    // here is a topic such as "p/a/output/5/set", which the + in outputSetFilter also lets
    // through.
    if (topic.starts_with(topics.outputBase) && topic.ends_with("/set")) {
        return TopicKind::NoSuchOutput;
    }
    return TopicKind::Other;
}

std::optional<bool> ParseSwitch(std::string_view payload) {
    if (payload == "ON") {
        return true;
    }
    if (payload == "OFF") {
        return false;
    }
    return std::nullopt;
}

// Also reads the state file's content for LoadMask. "7" and "07" both give 7; "16", "+5", "015"
// and an empty text give nothing.
std::optional<std::uint8_t> ParseMask(std::string_view payload) {
    // Two digits at most keep the value at 99 or below, so the sum cannot overflow.
    if (payload.empty() || payload.size() > 2) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : payload) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 15) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (char c : text) {
        // Without the cast, bytes from 0x80 up could be negative and be taken for control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// `output` counts from 0 and must be below kOutputCount, as it indexes the topic arrays; the name
// and ids show it plus 1.
std::string DiscoveryDocument(const Config& config, const Topics& topics, int output,
                              std::string_view version) {
    const std::string number = std::to_string(output + 1);
    const std::string uniqueId = "pelvane_" + config.id + "_output_" + number;
    // Inserts `json` as it stands, so text must go through JsonString first, while literals such
    // as false and nested objects are passed directly.
    const auto field = [](const char* key, const std::string& json) {
        return std::string("\"") + key + "\":" + json;
    };
    std::string document = "{";
    document += field("name", JsonString("Output " + number)) + ",";
    document += field("unique_id", JsonString(uniqueId)) + ",";
    document += field("object_id", JsonString(uniqueId)) + ",";
    document += field("command_topic", JsonString(topics.outputSet[output])) + ",";
    document += field("state_topic", JsonString(topics.outputState[output])) + ",";
    document += field("availability_topic", JsonString(topics.availability)) + ",";
    document += field("payload_on", JsonString("ON")) + ",";
    document += field("payload_off", JsonString("OFF")) + ",";
    // Home Assistant then sends commands unretained, so the broker does not replay an old one to a
    // new subscriber.
    document += field("retain", "false") + ",";
    // Home Assistant shows a change only once the state topic reports it, not when the command is
    // sent.
    document += field("optimistic", "false") + ",";
    // The identifier leaves out the output number, so Home Assistant groups all four switches
    // under one device.
    document +=
        field("device", "{" + field("identifiers", "[" + JsonString("pelvane_" + config.id) + "]") +
                            "," + field("name", JsonString(config.name)) + "," +
                            field("model", JsonString("USB output module, 4 outputs")) + "," +
                            field("sw_version", JsonString(version)) + "}");
    return document + "}";
}

}  // namespace pelvane::mqtt
