// Messages in the user's language, and outside text made printable.
#include "text.h"

#include <langinfo.h>
#include <limits.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace pelvane::cli {

namespace {

// Only the categories the messages need: the others cost a file each to load. The catalogue
// is found beside the program (../share/locale from its directory, as installed and as built).
bool SetUpMessages() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    char program[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof program) {
        const std::string_view path(program, static_cast<std::size_t>(length));
        const std::string catalogues =
            std::string(path.substr(0, path.rfind('/') + 1)) + PELVANE_LOCALE_RELATIVE;
        bindtextdomain("pelvanectl", catalogues.c_str());
    }
    textdomain("pelvanectl");
    return true;
}

bool MessagesReady() {
    static const bool ready = SetUpMessages();
    return ready;
}

// The length of the UTF-8 sequence that starts `text`, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t SequenceLength(std::string_view text, char32_t& value) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        value = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool IsControl(char32_t value) {
    return value < 0x20 || (value >= 0x7F && value <= 0x9F);
}

}  // namespace

const char* Translate(const char* text) {
    return MessagesReady() ? gettext(text) : text;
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

std::string Printable(std::string_view text, bool utf8) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        char32_t value = 0;
        std::size_t length = utf8 ? SequenceLength(text, value) : 1;
        if (!utf8) {
            value = static_cast<unsigned char>(text[0]);
        }
        if (length == 0) {
            shown += '?';  // one for each byte of what is not UTF-8
            length = 1;
        } else if (IsControl(value) || (!utf8 && value > 0x7F)) {
            shown += '?';
        } else {
            shown.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return shown;
}

std::string Printable(std::string_view text) {
    MessagesReady();  // the locale's character set
    return Printable(text, std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
}

void Say(const std::string& message) {
    std::fprintf(stderr, "pelvanectl: %s\n", message.c_str());
}

}  // namespace pelvane::cli
