// The module's opening started as the program starts, on a thread of its own, so that the search
// and preparation of the module run while Qt builds the window; the main window's first showing
// takes its result.
#pragma once

// Starts OpenPelvane on a thread of its own, unless an opening is already pending.
void StartModuleOpening();

// The result of the pending opening, once it has ended (an exception it raised is raised here
// instead); the next call opens again. Without a pending opening, OpenPelvane's result now.
bool ModuleOpened();
