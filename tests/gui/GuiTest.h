// What the GUI tests share: a main that runs a QtTest class on the program's own application
// object, and helpers that act while a modal loop or an error box is running.
#pragma once

#include "vcl/Application.h"
#include "vcl/Forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace guitest {

// Runs `act` once `ready` holds, from inside whatever loop is running then; gives up after
// a generous bound so that a fault ends the test instead of hanging it, and when `context`
// is destroyed.
inline void WhenReady(QObject* context, std::function<bool()> ready, std::function<void()> act,
                      int boundMs = 5000) {
    auto* timer = new QTimer(context);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, ready, act, boundMs] {
        if (ready()) {
            timer->deleteLater();
            timer->stop();
            act();
        } else if (clock->elapsed() > boundMs) {
            timer->deleteLater();
            timer->stop();
        }
    });
    timer->start(5);
}

// Counts the close requests a form receives, whether from Close or from the title bar.
class CloseCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            ++Count;
        }
        return false;
    }
    int Count = 0;
};

// The error box on screen now, or null.
inline QMessageBox* ErrorBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

// Once an error box comes up, from inside its own loop, adds its text to `shown` and answers it
// with OK.
inline void AnswerErrorBox(QObject* context, QStringList& shown) {
    WhenReady(
        context, [] { return ErrorBox() != nullptr; },
        [&shown] {
            shown << ErrorBox()->text();
            ErrorBox()->button(QMessageBox::Ok)->click();
        });
}

// Shows `form` modally and runs `whileShown` inside its loop; if the form is still shown a
// generous while later, closes it so that the test fails instead of hanging. Returns the modal
// result and whether the form was still shown when the bound ran out.
struct ModalRun {
    int Result = -1;
    bool TimedOut = false;
};

inline ModalRun RunModal(TForm& form, std::function<void()> whileShown, int boundMs = 5000) {
    ModalRun run;
    QObject context;
    WhenReady(
        &context,
        [&form] {
            return form.isVisible() && QApplication::activeModalWidget() == &form &&
                   form.isActiveWindow();
        },
        whileShown);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] {
        run.TimedOut = true;
        form.Close();
    });
    bound.start(boundMs);
    run.Result = form.ShowModal();
    return run;
}

}  // namespace guitest

// Runs the QtTest class on the program's own application object, as the program has it, and
// finalizes that object as the program's start-up code does.
#define PELVANE_GUI_TEST_MAIN(TestClass)              \
    int main(int argc, char** argv) {                 \
        Application->Initialize();                    \
        int status = 0;                               \
        {                                             \
            TestClass test;                           \
            status = QTest::qExec(&test, argc, argv); \
        }                                             \
        Application->Finalize();                      \
        return status;                                \
    }
