// The program's messages: translated through gettext (domain "pelvanectl"), formatted, and
// written to standard error as "pelvanectl: <message>".
#pragma once

#include <string>

#define _(text) pelvane::cli::Translate(text)

namespace pelvane::cli {

// `text` in the user's language. The locale and the catalogue are set up on the first call, so
// a command that succeeds silently does not pay for them.
const char* Translate(const char* text);

// printf into a string: translations keep the order of the conversions.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "pelvanectl: <message>" on standard error.
void Say(const std::string& message);

}  // namespace pelvane::cli
