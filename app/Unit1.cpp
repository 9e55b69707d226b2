// The main window's handlers: when DllPelvane is opened, sent the outputs and closed, and what
// the status bar then says.
#include "Unit1.h"

#include "About.h"
#include "DllPelvane.h"
#include "ModuleOpening.h"
#include "vcl/Application.h"

// The generated setup names its parameter after the form, like the program-wide reference to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_Unit1.h"
#pragma GCC diagnostic pop

#include <QAction>
#include <QCheckBox>

TForm1* Form1 = nullptr;
const QString ProgramTitle = QStringLiteral("Pelvane");

TForm1::TForm1(QWidget* Owner) : TForm(Owner), ui(std::make_unique<Ui::TForm1>()) {
    ui->setupUi(this);
    connect(this, &TForm::OnShow, this, &TForm1::FormShow);
    connect(ui->Quitter1, &QAction::triggered, this,
            Guarded([this] { Quitter1Click(ui->Quitter1); }));
    connect(ui->APropos1, &QAction::triggered, this,
            Guarded([this] { APropos1Click(ui->APropos1); }));
    // Every change of a box counts, whether a click, the space bar or the program made it.
    for (QCheckBox* box : {ui->CheckBox1, ui->CheckBox2, ui->CheckBox3, ui->CheckBox4}) {
        connect(box, &QCheckBox::toggled, this, Guarded([this, box] { UserChange(box); }));
    }
}

TForm1::~TForm1() = default;

void TForm1::Quitter1Click(QObject*) {
    ClosePelvane();
    Close();
}

void TForm1::APropos1Click(QObject*) {
    // The program creates the box once the window is drawn; a click that came sooner creates it.
    if (!APropos) {
        Application->CreateForm(APropos);
    }
    APropos->ShowModal();
}

void TForm1::FormShow(QObject*) {
    SetCaption(ProgramTitle);
    ui->StatusBar1->SetPanelText(
        1, ModuleOpened() ? QStringLiteral("OK") : QStringLiteral("Erreur ouverture"));
}

void TForm1::UserChange(QObject*) {
    OutputMask mask = 0;
    const QCheckBox* boxes[] = {ui->CheckBox1, ui->CheckBox2, ui->CheckBox3, ui->CheckBox4};
    for (unsigned bit = 0; bit < 4; ++bit) {
        if (boxes[bit]->isChecked()) {
            mask |= OutputMask(1u << bit);
        }
    }
    ui->StatusBar1->SetPanelText(
        1, SendPelvane(mask) ? QStringLiteral("OK") : QStringLiteral("Erreur"));
}
