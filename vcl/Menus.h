// TMainMenu: a form's menu bar, which speaks in the system's menu font like its drop-downs.
#pragma once

#include <QMenuBar>

class TMainMenu : public QMenuBar {
    Q_OBJECT

public:
    explicit TMainMenu(QWidget* Parent = nullptr);
};
