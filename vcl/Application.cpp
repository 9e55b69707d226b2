// The application object: Qt's application wrapped so that an exception escaping an event
// handler is shown and the loop goes on, the forms it owns, and the program's icon.
#include "Application.h"

#include "Accessible.h"
#include "Forms.h"
#include "ResourceIcon.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

// An exception that escapes the delivery of an event would end the program; caught here, the
// user reads its message and goes on working. Handlers bound with Guarded are caught before
// their exception reaches Qt's code; this is the net for everything else.
class GuardedApplication final : public QApplication {
public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            Application->HandleException();
        }
        return false;
    }
};

constinit TApplication TheApplication;

}  // namespace

// Sees the main form's first frame: the first paint of any of its widgets. What is to follow the
// frame is posted from there, so that it runs once the frame has been drawn and shown.
class TApplication::FirstFrameWatch final : public QObject {
public:
    explicit FirstFrameWatch(TApplication& Watching) : Owner(Watching) {}

    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Event->type() == QEvent::Paint && Watched->isWidgetType() &&
            static_cast<QWidget*>(Watched)->window() == Owner.MainFormPointer) {
            Owner.MainFormDrawn = true;
            QCoreApplication::instance()->removeEventFilter(this);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    const std::vector<std::function<void()>> actions = std::move(Actions);
                    Actions.clear();
                    for (const auto& action : actions) {
                        action();
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

    TApplication& Owner;
    std::vector<std::function<void()>> Actions;
};

TApplication* const Application = &TheApplication;

TApplication::~TApplication() = default;

void TApplication::Finalize() {
    FirstFrame.reset();
    MainFormDrawn = false;
    while (!Forms.empty()) {
        Forms.pop_back();
    }
    MainFormPointer = nullptr;
    Qt.reset();
}

void TApplication::SetCommandLine(int& Count, char** Values) {
    if (Qt || Count < 1 || !Values) {
        return;
    }
    ArgumentCount = &Count;
    Arguments = Values;
}

void TApplication::Initialize() {
    if (Qt) {
        return;
    }
    NameOnly[0] = program_invocation_name;
    Qt = std::make_unique<GuardedApplication>(*ArgumentCount, Arguments);
    InstallAccessibleInterfaces();
    // Only the main form's closing ends the loop, whatever other windows are left.
    QApplication::setQuitOnLastWindowClosed(false);
    // The resource has no file suffix to tell its format by: it is named here.
    QApplication::setWindowIcon(ResourceIcon(QStringLiteral(":/MAINICON"), "ico"));
}

void TApplication::Adopt(std::unique_ptr<TForm> Form) {
    if (!MainFormPointer) {
        MainFormPointer = Form.get();
        MainFormPointer->winId();
    }
    Forms.push_back(std::move(Form));
}

void TApplication::AfterFirstFrame(std::function<void()> Action) {
    if (!MainFormPointer || MainFormDrawn) {
        Action();
        return;
    }
    if (!FirstFrame) {
        FirstFrame = std::make_unique<FirstFrameWatch>(*this);
        QCoreApplication::instance()->installEventFilter(FirstFrame.get());
    }
    FirstFrame->Actions.push_back(std::move(Action));
}

void TApplication::Run() {
    if (!MainFormPointer) {
        return;
    }
    // The handlers that run as the main form becomes visible (OnShow) are part of the start,
    // not of the loop: what escapes them ends the start as it would at any earlier step.
    std::exception_ptr escaped;
    StartingException = &escaped;
    MainFormPointer->show();
    StartingException = nullptr;
    if (escaped) {
        std::rethrow_exception(escaped);
    }
    MainFormPointer->activateWindow();
    // A handler of OnShow may already have closed it; there would be nothing left to wait for.
    if (MainFormPointer->isVisible()) {
        QApplication::exec();
    }
}

void TApplication::ShowException(const Exception& E) {
    const QString message = QString::fromUtf8(E.what());
    if (!Qt) {
        std::fprintf(stderr, "%s\n", E.what());
        return;
    }
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), message,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void TApplication::HandleException() {
    if (StartingException) {
        if (!*StartingException) {
            *StartingException = std::current_exception();
        }
        return;
    }
    try {
        throw;
    } catch (const Exception& E) {
        ShowException(E);
    } catch (...) {
        ShowException(std::runtime_error("Exception de type inconnu."));
    }
}

void TApplication::Terminate() {
    if (Qt) {
        QCoreApplication::exit(0);
    }
}
