// ResourceIcon: an icon engine that reads its resource on first use and then answers from it.
#include "ResourceIcon.h"

#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include <memory>

namespace {

// The window system may never ask for a window's icon (an offscreen window never does), and a
// reader that had to guess the format would consult the MIME database and every image plugin:
// both would cost start-up time and memory for nothing.
class ResourceIconEngine final : public QIconEngine {
public:
    ResourceIconEngine(const QString& Path, const QByteArray& Format)
        : Source(std::make_shared<Images>(Path, Format)) {}

    void paint(QPainter* Painter, const QRect& Rect, QIcon::Mode Mode,
               QIcon::State State) override {
        Read().paint(Painter, Rect, Qt::AlignCenter, Mode, State);
    }
    QSize actualSize(const QSize& Size, QIcon::Mode Mode, QIcon::State State) override {
        return Read().actualSize(Size, Mode, State);
    }
    QPixmap pixmap(const QSize& Size, QIcon::Mode Mode, QIcon::State State) override {
        return Read().pixmap(Size, Mode, State);
    }
    QPixmap scaledPixmap(const QSize& Size, QIcon::Mode Mode, QIcon::State State,
                         qreal Scale) override {
        return Read().pixmap(Size, Scale, Mode, State);
    }
    QList<QSize> availableSizes(QIcon::Mode Mode, QIcon::State State) override {
        return Read().availableSizes(Mode, State);
    }
    // A resource that holds no readable image makes a null icon, as QIcon's own reading does.
    bool isNull() override { return Read().isNull(); }
    QString key() const override { return QStringLiteral("ResourceIconEngine"); }
    QIconEngine* clone() const override { return new ResourceIconEngine(*this); }

private:
    // What the engine and its clones share: the resource, and once read, its images.
    struct Images {
        Images(const QString& FromPath, const QByteArray& InFormat)
            : Path(FromPath), Format(InFormat) {}
        QString Path;
        QByteArray Format;
        bool Done = false;
        QIcon Icon;
    };

    ResourceIconEngine(const ResourceIconEngine& Other)
        : QIconEngine(Other), Source(Other.Source) {}

    const QIcon& Read() {
        if (!Source->Done) {
            Source->Done = true;
            // Every image becomes one size of the icon; a reader of a single image has no next.
            QImageReader reader(Source->Path, Source->Format);
            QImage image;
            while (reader.read(&image)) {
                Source->Icon.addPixmap(QPixmap::fromImage(image));
                if (!reader.jumpToNextImage()) {
                    break;
                }
            }
        }
        return Source->Icon;
    }

    std::shared_ptr<Images> Source;
};

}  // namespace

QIcon ResourceIcon(const QString& Path, const QByteArray& Format) {
    return QIcon(new ResourceIconEngine(Path, Format));
}
