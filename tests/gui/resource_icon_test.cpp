// Tests of ResourceIcon: nothing is read until the icon is first needed, every image of the file
// becomes one size of the icon, copies share the one reading, and an unreadable file makes a
// null icon. The files are written to a scratch folder and changed under the icon.
#include "GuiTest.h"

#include "vcl/ResourceIcon.h"

#include <QBuffer>
#include <QtEndian>
#include <QFile>
#include <QImageWriter>
#include <QPixmap>
#include <QTemporaryDir>

namespace {

QImage Filled(int Side, QColor Colour) {
    QImage image(Side, Side, QImage::Format_ARGB32);
    image.fill(Colour);
    return image;
}

QByteArray Encoded(const QImage& Image, const char* Format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, Format).write(Image);
    return bytes;
}

// An .ico file of two images: Qt writes one image per file, so two such files are joined under
// one directory (a 6-byte header, then 16 bytes per image whose last 4 give its data's offset).
QByteArray TwoImageIco(const QImage& First, const QImage& Second) {
    const QByteArray one = Encoded(First, "ico");
    const QByteArray two = Encoded(Second, "ico");
    auto offset = [](const QByteArray& file) {
        return qFromLittleEndian<quint32>(file.constData() + 6 + 12);
    };
    auto entry = [](const QByteArray& file, quint32 at) {
        QByteArray bytes = file.mid(6, 16);
        qToLittleEndian<quint32>(at, bytes.data() + 12);
        return bytes;
    };
    const quint32 data = 6 + 2 * 16;
    const QByteArray firstData = one.mid(offset(one));
    QByteArray file = one.left(4);
    file.append(char(2)).append(char(0));
    file += entry(one, data);
    file += entry(two, data + quint32(firstData.size()));
    file += firstData;
    file += two.mid(offset(two));
    return file;
}

QColor Centre(const QIcon& Icon, int Side) {
    return Icon.pixmap(Side, Side).toImage().pixelColor(Side / 2, Side / 2);
}

}  // namespace

class ResourceIconTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void nothingIsReadUntilTheIconIsNeeded();
    void copiesShareOneReading();
    void everyImageBecomesOneSize();
    void unreadableFileMakesNullIcon();

private:
    void Write(const QByteArray& Bytes);

    QTemporaryDir Scratch;
    QString Path;
};

void ResourceIconTest::init() {
    QVERIFY(Scratch.isValid());
    Path = Scratch.filePath(QStringLiteral("picture"));
    QFile::remove(Path);
}

void ResourceIconTest::Write(const QByteArray& Bytes) {
    QFile file(Path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(Bytes), Bytes.size());
}

void ResourceIconTest::nothingIsReadUntilTheIconIsNeeded() {
    Write(Encoded(Filled(16, Qt::red), "png"));
    const QIcon icon = ResourceIcon(Path, "png");
    // Made and handed around as a window's icon is: still nothing read.
    QApplication::setWindowIcon(icon);
    TForm form;
    QCOMPARE(form.windowIcon().cacheKey(), icon.cacheKey());
    Write(Encoded(Filled(16, Qt::blue), "png"));
    QVERIFY(!icon.isNull());
    QCOMPARE(Centre(icon, 16), QColor(Qt::blue));
}

void ResourceIconTest::copiesShareOneReading() {
    Write(Encoded(Filled(16, Qt::red), "png"));
    const QIcon icon = ResourceIcon(Path, "png");
    const QIcon copy = icon;
    QCOMPARE(Centre(copy, 16), QColor(Qt::red));
    Write(Encoded(Filled(16, Qt::green), "png"));
    QCOMPARE(Centre(icon, 16), QColor(Qt::red));
    QCOMPARE(Centre(copy, 16), QColor(Qt::red));
}

void ResourceIconTest::everyImageBecomesOneSize() {
    Write(TwoImageIco(Filled(16, Qt::red), Filled(32, Qt::blue)));
    const QIcon icon = ResourceIcon(Path, "ico");
    QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(16, 16), QSize(32, 32)}));
    QCOMPARE(Centre(icon, 16), QColor(Qt::red));
    QCOMPARE(Centre(icon, 32), QColor(Qt::blue));
    QCOMPARE(icon.actualSize(QSize(64, 64)), QSize(32, 32));
}

void ResourceIconTest::unreadableFileMakesNullIcon() {
    struct Case {
        const char* what;
        QByteArray bytes;
        bool written;
    };
    const Case cases[] = {
        {"missing", {}, false},
        {"not an image", "not an image at all", true},
        {"another format than named", Encoded(Filled(16, Qt::red), "png"), true},
    };
    for (const Case& each : cases) {
        QFile::remove(Path);
        if (each.written) {
            Write(each.bytes);
        }
        const QIcon icon = ResourceIcon(Path, "ico");
        QVERIFY2(icon.isNull(), each.what);
        QVERIFY2(icon.availableSizes().isEmpty(), each.what);
        QVERIFY2(icon.pixmap(16, 16).isNull(), each.what);
    }
}

PELVANE_GUI_TEST_MAIN(ResourceIconTest)
#include "resource_icon_test.moc"
