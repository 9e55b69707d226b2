// The service's log lines, on standard error, each written whole.
#include "log.h"

#include <unistd.h>

#include <cstdio>

namespace pelvane::service {

void Log(std::string_view message) {
    std::string line = "pelvaned: ";
    line.append(message);
    line.push_back('\n');
    // One write per line, so that the lines of several threads never mix.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

}  // namespace pelvane::service
