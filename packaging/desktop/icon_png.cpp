// Build-time tool: writes the 32 x 32 image of the program's .ico as the PNGs that desktops and
// software centres look up in the hicolor icon theme, at 32 pixels and at each larger size
// asked for. The larger ones are scaled without smoothing (each pixel becomes a square of
// pixels), so they are the same picture, only bigger.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTextStream>

namespace {

constexpr int kSourceSize = 32;

QImage PickSourceImage(QImageReader& reader) {
    // An .ico may hold several images: take the 32 x 32 one.
    do {
        const QImage image = reader.read();
        if (image.isNull()) {
            break;
        }
        if (image.size() == QSize(kSourceSize, kSourceSize)) {
            return image.convertToFormat(QImage::Format_ARGB32);
        }
    } while (reader.jumpToNextImage());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc < 4) {
        err << "usage: pelvane-icon-png ICON.ico OUTPUT_DIR NAME [SIZE...]\n"
               "  writes OUTPUT_DIR/32x32/NAME and OUTPUT_DIR/SIZExSIZE/NAME for each SIZE\n";
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QImage source = PickSourceImage(reader);
    if (source.isNull()) {
        err << "no 32x32 image in " << argv[1] << ": " << reader.errorString() << "\n";
        return 1;
    }
    const QDir output(QString::fromLocal8Bit(argv[2]));
    // NAME may hold a subdirectory (apps/ID.png, as the icon theme has it).
    const QString name = QString::fromLocal8Bit(argv[3]);
    QList<int> sizes{kSourceSize};
    for (int i = 4; i < argc; ++i) {
        bool number = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&number);
        // Whole multiples only, so every source pixel becomes the same square.
        if (!number || size < kSourceSize || size > 1024 || size % kSourceSize != 0) {
            err << "not a multiple of 32 up to 1024: " << argv[i] << "\n";
            return 2;
        }
        sizes.append(size);
    }
    for (int size : sizes) {
        const QString path = output.filePath(QStringLiteral("%1x%1/").arg(size) + name);
        const QImage image =
            source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        if (!QFileInfo(path).dir().mkpath(".") || !image.save(path, "PNG")) {
            err << "cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
