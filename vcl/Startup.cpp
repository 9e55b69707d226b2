// The start-up code linked into the program: it hands the command line to the application object
// for Qt's own options, calls the program's entry function and then destroys the application
// object, before the process's exit tears Qt's own state down.
#include "Application.h"

int main(int argc, char** argv) {
    Application->SetCommandLine(argc, argv);
    const int exitCode = ProgramMain();
    Application->Finalize();
    return exitCode;
}
