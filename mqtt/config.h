// The bridge's configuration: the file's `key = value` lines, checked and completed with the
// defaults, or an error that names the file, the line and the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvane::mqtt {

// What the bridge does when the module comes (back): nothing, all outputs off, or the last
// state the module confirmed.
enum class Restore { None, Off, Last };

struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string url;  // as written, to name the broker in messages
};

struct Config {
    BrokerAddress broker;
    std::string username;
    std::string passwordFile;
    std::string caFile;
    std::string clientId;
    std::string topicPrefix;
    std::string discoveryPrefix;
    std::string id;
    std::string name;
    Restore restore = Restore::None;
    std::string stateFile;
    int reopenIntervalSeconds = 5;
};

struct ConfigResult {
    std::optional<Config> config;
    std::string error;  // set when config is empty: "FILE:LINE: KEY: what is wrong"
};

// Parses the text of the file `fileName`; `moduleVariable` is PELVANE_MODULE's value (null when
// it is not set), which gives the default id.
ConfigResult ParseConfig(std::string_view text, const std::string& fileName,
                         const char* moduleVariable);

// Reads and parses the file at `path`.
ConfigResult LoadConfig(const std::string& path, const char* moduleVariable);

// Reads the password from the first line of `path`; false with a message that names the file
// (never the password).
bool ReadPassword(const std::string& path, std::string& password, std::string& error);

}  // namespace pelvane::mqtt
