// Reading and atomically replacing the state file.
#include "state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "topics.h"

namespace pelvane::mqtt {

// An empty result with an empty `why` means there is no file yet, which callers can tell from a
// file that could not be used.
std::optional<std::uint8_t> LoadMask(const std::string& path, std::string& why) {
    why.clear();
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        if (errno != ENOENT) {
            why = std::strerror(errno);
        }
        return std::nullopt;
    }
    // A valid file is at most "15" and a newline, 3 bytes. A longer file fills more of the buffer
    // and is then rejected by ParseMask, which takes no more than two digits.
    char text[8];
    const ssize_t count = read(file, text, sizeof text);
    close(file);
    std::string_view content(text, count > 0 ? static_cast<std::size_t>(count) : 0);
    if (content.ends_with('\n')) {
        content.remove_suffix(1);
    }
    const std::optional<std::uint8_t> mask = ParseMask(content);
    if (!mask) {
        why = "it does not hold a number from 0 to 15";
    }
    return mask;
}

bool SaveMask(const std::string& path, std::uint8_t mask, std::string& why) {
    // Next to the target, so the rename stays within one directory and can replace the old file in
    // one step.
    const std::string fresh = path + ".new";
    const int file = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        why = "cannot write " + fresh + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = std::to_string(mask) + "\n";
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The data must be on disk before the rename; otherwise a crash could leave the new name on an
    // empty file.
    const bool synced = written && fsync(file) == 0;
    // Kept now because close and unlink may change errno before the message is built.
    const int error = errno;
    close(file);
    if (!synced) {
        unlink(fresh.c_str());
        why = "cannot write " + fresh + ": " + std::strerror(error);
        return false;
    }
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + fresh + " to " + path + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace pelvane::mqtt
