// The program's messages: translated through gettext (domain "pelvanectl"), formatted, and
// written to standard error as "pelvanectl: <message>"; and outside text made safe to print.
#pragma once

#include <string>
#include <string_view>

#define _(text) pelvane::cli::Translate(text)

namespace pelvane::cli {

// `text` in the user's language. The locale and the catalogue are set up on the first call, so
// a command that succeeds silently does not pay for them.
const char* Translate(const char* text);

// printf into a string: translations keep the order of the conversions.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text that this program did not write (another program's name, the user's own arguments),
// safe to put on a terminal: every control character (C0, DEL, and C1 such as U+009B, which
// terminals read as CSI) and every byte that is not part of valid UTF-8 becomes '?'. When the
// terminal's character set is not UTF-8, every byte above 0x7F becomes '?', since a single
// byte 0x9B is CSI there.
std::string Printable(std::string_view text, bool utf8);
// The same for the character set of the user's locale.
std::string Printable(std::string_view text);

// "pelvanectl: <message>" on standard error.
void Say(const std::string& message);

}  // namespace pelvane::cli
