// Reading and checking the configuration file.
#include "config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "text.h"

namespace pelvane::mqtt {

namespace {

constexpr std::size_t kLongestLine = 4096;
constexpr std::size_t kLongestText = 128;
constexpr std::size_t kLongestId = 64;
constexpr std::size_t kLongestPath = 4096;
constexpr std::size_t kLongestPassword = 1024;

std::string_view Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool Printables(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

bool IdCharacters(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST a name, an IPv4 address or [IPv6].
std::string ParseBroker(std::string_view text, BrokerAddress& broker) {
    broker.url = std::string(text);
    if (text.starts_with("mqtt://")) {
        broker.tls = false;
        broker.port = 1883;
        text.remove_prefix(7);
    } else if (text.starts_with("mqtts://")) {
        broker.tls = true;
        broker.port = 8883;
        text.remove_prefix(8);
    } else {
        return "not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    }
    std::string_view host = text;
    std::string_view port;
    bool hasPort = false;
    if (text.starts_with("[")) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return "an IPv6 address without its closing ']'";
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(":")) {
            return "unexpected text after the host";
        }
        hasPort = !rest.empty();
        port = hasPort ? rest.substr(1) : rest;
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != host.npos) {
            return "not an IPv6 address between '[' and ']'";
        }
    } else {
        const std::size_t colon = text.find(':');
        hasPort = colon != std::string_view::npos;
        if (hasPort) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        if (host.empty() || host.size() > 253 ||
            host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789.-") != host.npos) {
            return "no host name or address (a path, a user or a query is not allowed)";
        }
    }
    if (hasPort && !ParsePort(port, broker.port)) {
        return "the port is not a number from 1 to 65535";
    }
    broker.host = std::string(host);
    return {};
}

std::string CheckTopicPrefix(std::string_view text) {
    if (text.size() > kLongestText) {
        return "longer than 128 characters";
    }
    if (!Printables(text) || text.find_first_of("+#") != text.npos) {
        return "'+', '#' and control characters are not allowed in a topic";
    }
    if (text.front() == '/' || text.back() == '/' || text.find("//") != text.npos) {
        return "a topic level may not be empty (no leading, trailing or double '/')";
    }
    return {};
}

std::string CheckText(std::string_view text, std::size_t longest) {
    if (text.size() > longest) {
        return "longer than " + std::to_string(longest) + " characters";
    }
    if (!Printables(text)) {
        return "control characters are not allowed";
    }
    return {};
}

std::string CheckId(std::string_view text) {
    if (text.size() > kLongestId) {
        return "longer than 64 characters";
    }
    if (!IdCharacters(text)) {
        return "only letters, digits, '_' and '-' are allowed";
    }
    return {};
}

// The place in PELVANE_MODULE with '-' and '.' turned into '_'; empty when it has anything an id
// may not hold.
std::string IdFromPlace(std::string_view place) {
    std::string id(place);
    for (char& c : id) {
        if (c == '-' || c == '.') {
            c = '_';
        }
    }
    return CheckId(id).empty() ? id : std::string();
}

}  // namespace

ConfigResult ParseConfig(std::string_view text, const std::string& fileName,
                         const char* moduleVariable) {
    Config config;
    config.topicPrefix = "pelvane";
    config.discoveryPrefix = "homeassistant";
    std::map<std::string, int> seen;  // key -> line it was set on
    const auto fail = [&](int line, std::string_view key, const std::string& what) {
        ConfigResult result;
        result.error = fileName + ":" + std::to_string(line) + ": " + Printable(key) + ": " + what;
        return result;
    };

    using Check = std::function<std::string(std::string_view)>;
    const auto path = [](std::string& into) {
        return [&into](std::string_view value) {
            std::string wrong = CheckText(value, kLongestPath);
            if (wrong.empty()) {
                into = std::string(value);
            }
            return wrong;
        };
    };
    const std::map<std::string, Check, std::less<>> keys{
        {"broker", [&](std::string_view value) { return ParseBroker(value, config.broker); }},
        {"username",
         [&](std::string_view value) {
             config.username = std::string(value);
             return CheckText(value, kLongestText);
         }},
        {"password_file", path(config.passwordFile)},
        {"ca_file", path(config.caFile)},
        {"client_id",
         [&](std::string_view value) {
             config.clientId = std::string(value);
             std::string wrong = CheckText(value, kLongestText);
             if (wrong.empty() && value.find(' ') != value.npos) {
                 wrong = "spaces are not allowed";
             }
             return wrong;
         }},
        {"topic_prefix",
         [&](std::string_view value) {
             config.topicPrefix = std::string(value);
             return CheckTopicPrefix(value);
         }},
        {"discovery_prefix",
         [&](std::string_view value) {
             config.discoveryPrefix = std::string(value);
             return CheckTopicPrefix(value);
         }},
        {"id",
         [&](std::string_view value) {
             config.id = std::string(value);
             return CheckId(value);
         }},
        {"name",
         [&](std::string_view value) {
             config.name = std::string(value);
             return CheckText(value, kLongestText);
         }},
        {"restore",
         [&](std::string_view value) -> std::string {
             if (value == "none") {
                 config.restore = Restore::None;
             } else if (value == "off") {
                 config.restore = Restore::Off;
             } else if (value == "last") {
                 config.restore = Restore::Last;
             } else {
                 return "not none, off or last";
             }
             return {};
         }},
        {"state_file", path(config.stateFile)},
        {"reopen_interval",
         [&](std::string_view value) -> std::string {
             int seconds = 0;
             if (value.empty() || value.size() > 4 ||
                 value.find_first_not_of("0123456789") != value.npos ||
                 (seconds = std::stoi(std::string(value))) < 1 || seconds > 3600) {
                 return "not a whole number of seconds from 1 to 3600";
             }
             config.reopenIntervalSeconds = seconds;
             return {};
         }},
    };

    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (raw.size() > kLongestLine) {
            return fail(lineNumber, "(line)", "longer than 4096 characters");
        }
        const std::string_view line = Trimmed(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail(lineNumber, Trimmed(line), "not a 'key = value' line");
        }
        const std::string_view key = Trimmed(line.substr(0, equals));
        const std::string_view value = Trimmed(line.substr(equals + 1));
        const auto known = keys.find(key);
        if (known == keys.end()) {
            return fail(lineNumber, key, "unknown key");
        }
        if (const auto earlier = seen.find(known->first); earlier != seen.end()) {
            return fail(lineNumber, key,
                        "given twice (first on line " + std::to_string(earlier->second) + ")");
        }
        seen.emplace(known->first, lineNumber);
        if (value.empty()) {
            return fail(lineNumber, key, "no value");
        }
        if (const std::string wrong = known->second(value); !wrong.empty()) {
            return fail(lineNumber, key, wrong + " (value \"" + Printable(value) + "\")");
        }
    }

    const auto lineOf = [&](const char* key) {
        const auto found = seen.find(key);
        return found == seen.end() ? 0 : found->second;
    };
    if (!seen.contains("broker")) {
        ConfigResult result;
        result.error = fileName + ": broker: missing (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
        return result;
    }
    if (seen.contains("password_file") && !seen.contains("username")) {
        return fail(lineOf("password_file"), "password_file", "needs a username");
    }
    if (seen.contains("ca_file") && !config.broker.tls) {
        return fail(lineOf("ca_file"), "ca_file", "needs an mqtts:// broker");
    }
    if (!seen.contains("id")) {
        const char* place = moduleVariable;
        if (place == nullptr || *place == '\0') {
            config.id = "module";
        } else if (config.id = IdFromPlace(place); config.id.empty()) {
            ConfigResult result;
            result.error = fileName + ": id: PELVANE_MODULE (\"" + Printable(place) +
                           "\") makes no id of letters, digits and '_': set id";
            return result;
        }
    }
    if (config.name.empty()) {
        config.name = "Pelvane " + config.id;
    }
    if (config.clientId.empty()) {
        config.clientId = "pelvane-mqtt-" + config.id;
    }
    if (config.stateFile.empty()) {
        config.stateFile = "/var/lib/pelvane/" + config.id + ".state";
    }
    ConfigResult result;
    result.config = std::move(config);
    return result;
}

ConfigResult LoadConfig(const std::string& path, const char* moduleVariable) {
    // The path comes from the command line: shown printable in every message.
    const std::string shown = Printable(path, kLongestPath);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ConfigResult result;
        result.error = shown + ": cannot read: " + std::strerror(errno);
        return result;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseConfig(text.str(), shown, moduleVariable);
}

bool ReadPassword(const std::string& path, std::string& password, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot read the password file: " + std::strerror(errno);
        return false;
    }
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        error = path + ": the password file's first line is empty";
        return false;
    }
    if (password.size() > kLongestPassword) {
        password.clear();
        error = path + ": the password is longer than 1024 bytes";
        return false;
    }
    return true;
}

}  // namespace pelvane::mqtt
