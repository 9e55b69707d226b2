// The start-up baseline: the smallest Qt Widgets window that shows a line of text, built with
// the same compiler, flags and Qt as Pelvane. The text matters: drawing any text loads the font
// database, which costs about as much as the rest of a small program's start-up, and every real
// window draws some.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Pelvane"));
    window.resize(172, 208);
    window.show();
    return app.exec();
}
