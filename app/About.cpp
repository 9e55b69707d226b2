// The About box: its labels fit their texts, and OK closes it.
#include "About.h"

#include "vcl/Application.h"

// The generated setup names its parameter after the form, like the program-wide reference to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_About.h"
#pragma GCC diagnostic pop

#include <QLabel>
#include <QPushButton>

TAPropos* APropos = nullptr;

TAPropos::TAPropos(QWidget* Owner) : TForm(Owner), ui(std::make_unique<Ui::TAPropos>()) {
    ui->setupUi(this);
    // Each label keeps its designed left edge and height and takes the width of its text.
    for (QLabel* label : {ui->Label1, ui->Label2, ui->Label3}) {
        label->resize(label->sizeHint().width(), label->height());
    }
    connect(ui->OK, &QPushButton::clicked, this, Guarded([this] { OKClick(ui->OK); }));
}

TAPropos::~TAPropos() = default;

void TAPropos::OKClick(QObject*) {
    Close();
}
