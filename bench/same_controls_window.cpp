// A start-up reference: a plain Qt main window with the controls of Pelvane's (menu bar, framed
// group of four check boxes, two-panel status bar), written directly in Qt, no module link.
// Against it, Pelvane's start-up shows what its own layers cost beyond the widgets themselves.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Pelvane"));
    window.menuBar()->addMenu(QStringLiteral("&Fichier"))->addAction(QStringLiteral("&Quitter"));
    window.menuBar()->addAction(QStringLiteral("A &Propos"));
    auto* group = new QGroupBox(QStringLiteral("Sorties du module"));
    for (int i = 0; i < 4; ++i) {
        auto* box = new QCheckBox(QStringLiteral("CheckBox%1").arg(i + 1), group);
        box->setGeometry(16, 32 + 24 * i, 97, 17);
    }
    window.setCentralWidget(group);
    window.statusBar()->addWidget(new QLabel(QStringLiteral("USB")));
    window.statusBar()->addWidget(new QLabel, 1);
    window.resize(172, 208);
    window.show();
    return app.exec();
}
