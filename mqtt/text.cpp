// Printable text and log lines.
#include "text.h"

#include <unistd.h>

#include <cstdio>

namespace pelvane::mqtt {

// The limit counts bytes of the input, not of the result: at 4 characters for an escaped byte, 64
// bytes can become 256, plus the dots.
std::string Printable(std::string_view text, std::size_t limit) {
    std::string shown;
    const std::size_t length = text.size() < limit ? text.size() : limit;
    for (std::size_t i = 0; i < length; ++i) {
        // As a signed char, 0xC3 would be negative: it would pass as below 0x20 and print as
        // FFFFFFC3 instead of C3.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\' || byte == '"') {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    if (length < text.size()) {
        shown += "...";
    }
    return shown;
}

void Log(const std::string& line) {
    const std::string whole = "pelvane-mqtt: " + line + "\n";
    std::size_t written = 0;
    // Normally one pass; the loop only continues after a partial write. On an error the rest of
    // the line is dropped, as there is nowhere else to report it.
    while (written < whole.size()) {
        const ssize_t count = write(STDERR_FILENO, whole.data() + written, whole.size() - written);
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace pelvane::mqtt
