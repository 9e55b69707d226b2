// The exit status by which the shown probe tells the start-up benchmark that the window was
// shown; a program's own exit never uses it.
#pragma once

inline constexpr int ShownExitCode = 87;
