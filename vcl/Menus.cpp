// TMainMenu: the menu bar keeps the system's menu font.
#include "Menus.h"

#include <QApplication>

TMainMenu::TMainMenu(QWidget* Parent) : QMenuBar(Parent) {
    // A menu bar belongs to the window's frame, not to the form's controls: it is drawn in the
    // system's menu font whatever the form's font, as its drop-downs are.
    QFont own = QApplication::font(this);
    own.setResolveMask(QFont::AllPropertiesResolved);
    setFont(own);
}
