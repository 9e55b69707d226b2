// TForm1, the main window: one box per output of the module, the status bar that reports the
// link, and the menu for quitting and for the About box.
#pragma once

#include "vcl/Forms.h"

#include <QString>

#include <memory>

namespace Ui {
class TForm1;
}

class TForm1 : public TForm {
    Q_OBJECT

public:
    explicit TForm1(QWidget* Owner = nullptr);
    ~TForm1() override;

    // Ends the link to the module, then the program.
    void Quitter1Click(QObject* Sender);
    // Shows the About box until the user closes it, creating it first if the program has not yet.
    void APropos1Click(QObject* Sender);
    // Titles the window and opens the module, each time the window goes from hidden to visible
    // (the program shows it once); the first time, the opening the program started as it began
    // is waited for and its result shown.
    void FormShow(QObject* Sender);
    // Sends the wanted state of all four outputs, whichever box changed.
    void UserChange(QObject* Sender);

private:
    const std::unique_ptr<Ui::TForm1> ui;
};

// The main window, set when the application creates it.
extern TForm1* Form1;
// The program's title, shown in the main window's title bar.
extern const QString ProgramTitle;
