// TApplication, the program's application object: it creates the Qt application and owns the
// forms, runs the message loop of the main form and shows escaped exceptions in an error box.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class QApplication;
class TForm;

// The base class of every exception that the program, Qt or the C++ library raises.
using Exception = std::exception;

class TApplication {
public:
    // Constant: the application object exists before any of the program's static objects is
    // built, whatever order the linker gives them.
    constexpr TApplication() = default;
    // Finalize must have run by then: Qt cannot be torn down once the program's exit has begun.
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Hands the process's command line to the application before Initialize: Qt takes its own
    // options out of it (-style, -platform, -display, ...). The program has no options of its
    // own and ignores whatever is left. Both must outlive the application, as main's do.
    void SetCommandLine(int& Count, char** Values);

    // Creates the Qt application on the command line given by SetCommandLine (else on the
    // program's name alone) and takes the resource MAINICON as every window's icon. Later
    // calls do nothing.
    void Initialize();

    // Creates a form of class T, owned by the application, and stores it in Reference. The
    // first form created becomes the main form; its window is created at once, hidden.
    template <class T>
    void CreateForm(T*& Reference) {
        Initialize();
        auto form = std::make_unique<T>();
        Reference = form.get();
        Adopt(std::move(form));
    }

    // Creates a form of class T as CreateForm does, once the main form has drawn its first frame,
    // and stores it in Reference: a form that nobody sees at start (a dialog) then costs the
    // start nothing. It is created as soon as that frame is out, ahead of the events posted
    // after it; a handler that runs sooner (input that came with the frame) finds Reference
    // null, and may create the form itself. Without a main form, or once the main form has
    // been drawn, it is created at once; nothing is created when Reference is set by then.
    template <class T>
    void CreateFormAfterFirstFrame(T*& Reference) {
        AfterFirstFrame([this, &Reference] {
            if (!Reference) {
                CreateForm(Reference);
            }
        });
    }

    // Makes the main form visible, then handles events until the main form is closed. An
    // exception that escapes the handling of an event is shown by ShowException, and the loop
    // goes on; the first one raised while the main form is being made visible, before the loop,
    // leaves Run instead. Returns at once when there is no main form.
    void Run();

    // Shows the exception's message in the standard error box and waits until it is closed.
    void ShowException(const Exception& E);

    // Shows the exception being handled, whatever its type; call it from a catch block. While
    // Run makes the main form visible, it keeps the first one for Run to pass on instead.
    void HandleException();

    TForm* MainForm() const { return MainFormPointer; }

    // Ends the message loop that Run entered.
    void Terminate();

    // Destroys the forms, newest first, then the Qt application. The start-up code calls it
    // when the program's entry function has returned, while Qt can still be torn down.
    void Finalize();

private:
    class FirstFrameWatch;

    void Adopt(std::unique_ptr<TForm> Form);
    void AfterFirstFrame(std::function<void()> Action);

    // Qt keeps references to both for the life of the application. Without a command line
    // handed over, the program's name alone.
    int NameOnlyCount = 1;
    char* NameOnly[2] = {nullptr, nullptr};
    int* ArgumentCount = &NameOnlyCount;
    char** Arguments = NameOnly;
    std::unique_ptr<QApplication> Qt;
    std::vector<std::unique_ptr<TForm>> Forms;
    TForm* MainFormPointer = nullptr;
    // Watches the main form until its first frame, with what is to be done after it.
    std::unique_ptr<FirstFrameWatch> FirstFrame;
    bool MainFormDrawn = false;
    // Set while Run makes the main form visible: where the exception that is to leave Run goes.
    std::exception_ptr* StartingException = nullptr;
};

// The program's one application object, constructed before the program's own static objects.
extern TApplication* const Application;

// Wraps an event handler for connecting to a Qt signal. Qt's code does not expect exceptions:
// one thrown through it leaks what it held and may leave it inconsistent. An exception that
// escapes the handler is shown there and then, and Qt carries on with the next event.
template <class Handler>
auto Guarded(Handler handler) {
    return [handler] {
        try {
            handler();
        } catch (...) {
            Application->HandleException();
        }
    };
}

// The program's entry function, called by the start-up code once static initialisation is done;
// its result is the program's exit code. Application is finalized after it has returned.
int ProgramMain();
