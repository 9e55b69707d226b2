// Messages in the user's language.
#include "text.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace pelvane::cli {

namespace {

// Only the categories the messages need: the others cost a file each to load. The catalogue
// is found beside the program (../share/locale from its directory, as installed and as built).
void SetUpMessages() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path catalogues = program.parent_path() / PELVANE_LOCALE_RELATIVE;
        bindtextdomain("pelvanectl", catalogues.c_str());
    }
    textdomain("pelvanectl");
}

}  // namespace

const char* Translate(const char* text) {
    static const bool ready = (SetUpMessages(), true);
    return ready ? gettext(text) : text;
}

std::string Format(const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return {};
    }
    if (static_cast<std::size_t>(length) < sizeof line) {
        return std::string(line, static_cast<std::size_t>(length));
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    va_start(arguments, format);
    vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

void Say(const std::string& message) {
    std::fprintf(stderr, "pelvanectl: %s\n", message.c_str());
}

}  // namespace pelvane::cli
