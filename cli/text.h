// The program's messages: translated through gettext (domain "pelvanectl"), formatted, and
// written to standard error as "pelvanectl: <message>".
#pragma once

#include <libintl.h>

#include <string>

#define _(text) gettext(text)

namespace pelvane::cli {

// Picks the user's locale and finds the catalogue beside the program (../share/locale from
// its directory, as installed and as built).
void SetUpMessages();

// printf into a string: translations keep the order of the conversions.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "pelvanectl: <message>" on standard error.
void Say(const std::string& message);

}  // namespace pelvane::cli
