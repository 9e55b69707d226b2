// The program's entry function: creates the main window, and the About box once the main window
// has been drawn, then runs until the main window is closed. It has no options of its own, and the
// exit code is always 0.
#include "About.h"
#include "ModuleOpening.h"
#include "Unit1.h"

#include "vcl/Application.h"

int ProgramMain() {
    try {
        Application->Initialize();
        // Once Qt has started (it may refuse to, on a display it cannot reach), the module is
        // searched for and prepared while the forms are built; the main window's first showing
        // waits for it, so the module is open before the window is drawn.
        StartModuleOpening();
        Application->CreateForm(Form1);
        // Nothing of the About box is seen before the user asks for it.
        Application->CreateFormAfterFirstFrame(APropos);
        Application->Run();
    } catch (const Exception& exception) {
        Application->ShowException(exception);
    }
    return 0;
}
