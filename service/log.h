// The service's log: one line per event on standard error (the journal under systemd).
#pragma once

#include <string>
#include <string_view>

namespace pelvane::service {

// Writes "pelvaned: <message>" as one line.
void Log(std::string_view message);

// `text` as it may be logged: anything a peer chose (a program name, an instance asked for)
// with every byte outside printable ASCII, and the backslash, written as \xHH.
std::string Escaped(std::string_view text);

}  // namespace pelvane::service
