// The minimal window of minimal_window.cpp that also opens the module link before it is shown,
// as Pelvane does: the difference between the two is what the library costs at start-up.
#include <QApplication>
#include <QLabel>

#include "DllPelvane.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QString::fromLatin1(OpenPelvane() ? "OK" : "Erreur ouverture"));
    window.resize(172, 208);
    window.show();
    return app.exec();
}
