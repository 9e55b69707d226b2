// TAPropos, the About box: the program's name, its version and a notice, closed by OK.
#pragma once

#include "vcl/Forms.h"

#include <memory>

namespace Ui {
class TAPropos;
}

class TAPropos : public TForm {
    Q_OBJECT

public:
    explicit TAPropos(QWidget* Owner = nullptr);
    ~TAPropos() override;

    // Closes the box, which ends its modal showing.
    void OKClick(QObject* Sender);

private:
    const std::unique_ptr<Ui::TAPropos> ui;
};

// The About box, set when the application creates it (the program does so once the main window
// has been drawn); hidden whenever it is not shown.
extern TAPropos* APropos;
