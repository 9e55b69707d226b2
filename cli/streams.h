// The standard streams as Unix tools keep them: none left closed for another file to take its
// number, and a failed write to standard output reported, as GNU's close-stdout does.
#pragma once

namespace pelvane::cli {

// Puts a read-only /dev/null on each of the three standard streams that was closed: a file the
// program opens later (the module's node, a catalogue) then cannot become standard output, and
// a write to a closed standard output fails as it would (EBADF).
void GuardStandardStreams();

// Flushes and closes standard output: 0 when everything written to it reached its file, else
// the error (errno) that lost it.
int FinishStandardOutput();

}  // namespace pelvane::cli
