// The start-up code linked into the program: it calls the program's entry function and then
// destroys the application object, before the process's exit tears Qt's own state down.
#include "Application.h"

int main() {
    const int exitCode = ProgramMain();
    Application->Finalize();
    return exitCode;
}
