// The last output mask the module confirmed, kept in a file across restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelvane::mqtt {

// The mask in `path` (one decimal number from 0 to 15); empty when the file is missing or holds
// anything else, with the reason in `why` (empty for a missing file).
std::optional<std::uint8_t> LoadMask(const std::string& path, std::string& why);

// Replaces the file at once (a new file renamed over it, after its data reached the disk), so
// that a crash leaves the old mask or the new one, never a mix; false with the reason.
bool SaveMask(const std::string& path, std::uint8_t mask, std::string& why);

}  // namespace pelvane::mqtt
