// How the forms and the status bar's panels show to assistive technologies (screen readers):
// a form with a dialog frame is a dialog, modal while it is shown modally, and a panel is named
// for what it reports while its visible text stays readable as its text.
#pragma once

#include <QAccessible>

class QLabel;

// Makes Qt build the interfaces below for the program's forms and panels. Called once the Qt
// application exists and before any window is shown; further calls do nothing.
void InstallAccessibleInterfaces();

// Tells assistive technologies that a label's visible text changed from Old to its current text.
void NotifyTextChanged(QLabel* Label, const QString& Old);
