/* A stand-in for libDllPelvane.so for the loader test: it notes in the file named by
 * PELVANE_STUB_LOG when it is initialised and when the program calls it. Built once with all
 * three functions and once without SendPelvane. */
#include "DllPelvane.h"

#include <stdio.h>
#include <stdlib.h>

static void Note(const char* what) {
    const char* path = getenv("PELVANE_STUB_LOG");
    FILE* log = path ? fopen(path, "a") : NULL;
    if (log) {
        fprintf(log, "%s\n", what);
        fclose(log);
    }
}

__attribute__((constructor)) static void Loaded(void) {
    Note("loaded");
}

bool OpenPelvane(void) {
    Note("OpenPelvane");
    return false;
}

#ifndef STUB_WITHOUT_SEND
bool SendPelvane(OutputMask mask) {
    (void)mask;
    Note("SendPelvane");
    return false;
}
#endif

void ClosePelvane(void) {
    Note("ClosePelvane");
}
