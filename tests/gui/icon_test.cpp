// Tests of the program's icon MAINICON: the .ico's own header says 32 x 32 in 16 colours with a
// mask, its pixels are the picture described below, and every window shows it.
#include "GuiTest.h"

#include "Unit1.h"

#include <QFile>
#include <QImageReader>
#include <QRect>
#include <QtEndian>

namespace {

// The picture: three pure-blue blocks joined by a pure-yellow band, which also runs to the left
// edge, on a transparent ground. Rectangles are given as columns and rows, both ends included.
QRgb ExpectedPixel(int column, int row) {
    const QRect blueBlocks[] = {QRect(QPoint(2, 7), QPoint(9, 21)),
                                QRect(QPoint(13, 7), QPoint(20, 21)),
                                QRect(QPoint(24, 7), QPoint(31, 21))};
    const QRect yellowBand[] = {QRect(QPoint(0, 12), QPoint(1, 15)),
                                QRect(QPoint(10, 12), QPoint(12, 15)),
                                QRect(QPoint(21, 12), QPoint(23, 15))};
    for (const QRect& block : blueBlocks) {
        if (block.contains(column, row)) {
            return qRgba(0, 0, 255, 255);
        }
    }
    for (const QRect& band : yellowBand) {
        if (band.contains(column, row)) {
            return qRgba(255, 255, 0, 255);
        }
    }
    return qRgba(0, 0, 0, 0);
}

quint16 Word(const QByteArray& bytes, int offset) {
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

quint32 Dword(const QByteArray& bytes, int offset) {
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

// Compares two images pixel by pixel, transparent pixels whatever their colour.
bool SamePicture(const QImage& actual, QString& difference) {
    for (int row = 0; row < 32; ++row) {
        for (int column = 0; column < 32; ++column) {
            const QRgb want = ExpectedPixel(column, row);
            const QRgb got = actual.pixel(column, row);
            const bool same = qAlpha(want) == 0 ? qAlpha(got) == 0 : got == want;
            if (!same) {
                difference = QStringLiteral("pixel (%1, %2) is #%3, expected #%4")
                                 .arg(column)
                                 .arg(row)
                                 .arg(got, 8, 16, QChar(u'0'))
                                 .arg(want, 8, 16, QChar(u'0'));
                return false;
            }
        }
    }
    return true;
}

}  // namespace

class IconTest : public QObject {
    Q_OBJECT

private slots:
    void fileIsOne32By32SixteenColourImageWithMask();
    void pixelsAreThePicture();
    void everyWindowShowsTheProgramIcon();
};

void IconTest::fileIsOne32By32SixteenColourImageWithMask() {
    QFile file(QStringLiteral(":/MAINICON"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray ico = file.readAll();
    QVERIFY(ico.size() >= 22 + 40);
    QCOMPARE(Word(ico, 0), 0);  // reserved
    QCOMPARE(Word(ico, 2), 1);  // an icon, not a cursor
    QCOMPARE(Word(ico, 4), 1);  // one image
    QCOMPARE(quint8(ico[6]), 32);
    QCOMPARE(quint8(ico[7]), 32);
    QCOMPARE(quint8(ico[8]), 16);  // colours
    QCOMPARE(Word(ico, 12), 4);    // bits per pixel
    const quint32 size = Dword(ico, 14);
    const quint32 offset = Dword(ico, 18);
    QCOMPARE(qsizetype(offset + size), ico.size());
    // The bitmap: colour image and AND mask, one above the other, 4 bits and 1 bit per pixel.
    QCOMPARE(Dword(ico, offset), 40u);
    QCOMPARE(Dword(ico, offset + 4), 32u);
    QCOMPARE(Dword(ico, offset + 8), 64u);
    QCOMPARE(Word(ico, offset + 14), 4);
    QCOMPARE(Dword(ico, offset + 16), 0u);
    QCOMPARE(size, 40u + 16 * 4 + 32 * 16 + 32 * 4);
}

void IconTest::pixelsAreThePicture() {
    QImageReader reader(QStringLiteral(":/MAINICON"));
    QCOMPARE(reader.format(), QByteArray("ico"));
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), QSize(32, 32));
    QString difference;
    QVERIFY2(SamePicture(image, difference), qPrintable(difference));
}

void IconTest::everyWindowShowsTheProgramIcon() {
    const QIcon icon = QApplication::windowIcon();
    QVERIFY(!icon.isNull());
    QString difference;
    QVERIFY2(SamePicture(icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32),
                         difference),
             qPrintable(difference));
    // The forms have no icon of their own: they show the program's.
    TForm1 form;
    QVERIFY(!form.testAttribute(Qt::WA_SetWindowIcon));
    QCOMPARE(form.windowIcon().cacheKey(), icon.cacheKey());
}

PELVANE_GUI_TEST_MAIN(IconTest)
#include "icon_test.moc"
