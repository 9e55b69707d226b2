// Log lines on standard error (the journal under systemd), with outside text made printable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvane::mqtt {

// `text` with every byte outside printable ASCII written as \xNN and quotes and backslashes
// escaped, cut after `limit` bytes of the original (then ending with "...").
std::string Printable(std::string_view text, std::size_t limit = 64);

// Writes "pelvane-mqtt: LINE\n" on standard error in one write.
void Log(const std::string& line);

}  // namespace pelvane::mqtt
