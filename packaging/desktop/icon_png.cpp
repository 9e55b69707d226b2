// Build-time tool: writes the 32 x 32 image of the program's .ico as the PNG that desktops
// look up in the hicolor icon theme.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 3) {
        err << "usage: pelvane-icon-png ICON.ico OUTPUT.png\n";
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    // An .ico may hold several images; the theme directory is 32x32, so take that one.
    QImage picked;
    do {
        const QImage image = reader.read();
        if (image.isNull()) {
            break;
        }
        if (image.size() == QSize(32, 32)) {
            picked = image;
            break;
        }
    } while (reader.jumpToNextImage());
    if (picked.isNull()) {
        err << "no 32x32 image in " << argv[1] << ": " << reader.errorString() << "\n";
        return 1;
    }
    if (!picked.convertToFormat(QImage::Format_ARGB32)
             .save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        err << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
