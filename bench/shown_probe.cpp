// Preloaded into a Qt program by the start-up benchmark: ends the process with ShownExitCode
// as soon as its first window has been exposed and drawn, so that process start to exit measures
// start-up without changing the program. Only public Qt API is used.
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QWindow>

#include <unistd.h>

#include "shown_probe.h"

namespace {

class ShownProbe : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!fired_ && event->type() == QEvent::Expose) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window != nullptr && window->isExposed()) {
                fired_ = true;
                // Queued, so the window handles its expose (and draws) before the process ends.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { _exit(ShownExitCode); },
                    Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    bool fired_ = false;
};

void InstallProbe() {
    auto* app = QCoreApplication::instance();
    app->installEventFilter(new ShownProbe(app));
}

// Runs when the library is loaded, before the program's own code; Qt then calls InstallProbe
// from the application object's constructor.
[[gnu::constructor]] void RegisterProbe() {
    qAddPreRoutine(InstallProbe);
}

}  // namespace
