// Tests of the whole program on the recording fake of DllPelvane: the entry function creates
// both forms (the About box once the main window is drawn), opens the module before the main
// window is first drawn, and returns 0 whichever way the window is closed or an exception ends
// the start. Each test function runs in a process
// of its own (see CMakeLists).
#include "GuiTest.h"

#include "About.h"
#include "FakeDllPelvane.h"
#include "Unit1.h"
#include "vcl/StatusBar.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QWindow>

namespace {

// Notes in the fake's log the first time anything of the main window is drawn, and what the
// status bar's link panel says then.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!Seen && event->type() == QEvent::Paint && Form1) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->window() == Form1) {
                Seen = true;
                Fake.Calls << QStringLiteral("Drawn");
                Status = Form1->findChild<TStatusBar*>(QStringLiteral("StatusBar1"))->PanelText(1);
                AboutBoxThen = APropos != nullptr;
            }
        }
        return false;
    }
    bool Seen = false;
    QString Status;
    bool AboutBoxThen = false;
};

// Sees the main window's first paint before the program does, and then asks for the About box
// from the menu, as a click that reached the window with its first frame would. As the window is
// shown, the program has set its own watch; this one then moves ahead of it.
class AskForAboutBoxAtFirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != Form1 || Asked) {
            return false;
        }
        if (event->type() == QEvent::Show && widget == Form1) {
            qApp->installEventFilter(this);
        } else if (event->type() == QEvent::Paint) {
            Asked = true;
            AboutBoxThen = APropos != nullptr;
            QMetaObject::invokeMethod(
                this, [] { Form1->findChild<QAction*>(QStringLiteral("APropos1"))->trigger(); },
                Qt::QueuedConnection);
        }
        return false;
    }
    bool Asked = false;
    bool AboutBoxThen = false;
};

bool AboutBoxUp() {
    return APropos && QApplication::activeModalWidget() == APropos && APropos->isActiveWindow();
}

// What the About box says while it is shown, each label's text with whether its width fits it.
QStringList AboutBoxTexts() {
    QStringList texts{APropos->windowTitle()};
    for (const char* name : {"Label1", "Label2", "Label3"}) {
        auto* label = APropos->findChild<QLabel*>(QString::fromLatin1(name));
        texts << label->text() +
                     (label->width() == label->sizeHint().width() ? QString() : " (cut)");
    }
    texts << APropos->findChild<QPushButton*>(QStringLiteral("OK"))->text();
    return texts;
}

int AboutBoxes() {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        count += qobject_cast<TAPropos*>(window) != nullptr;
    }
    return count;
}

const QStringList ShownAboutBox{"A Propos", "© 2026 Pelvane", "Pelvane", "Version 1.0", "OK"};

bool MainWindowUp() {
    return Form1 && Form1->isVisible() && Form1->isActiveWindow();
}

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void quitterEndsProgramAfterClosingLink();
    void closeButtonEndsProgramWithoutClosingLink();
    void errorBoxDuringLoopThenProgramGoesOn();
    void exceptionFromFormShowEndsProgram();
    void failedOpeningIsShownInTheFirstFrame();
    void aboutBoxIsCreatedOnceTheWindowIsDrawn();
    void aboutBoxAskedForBeforeItIsCreatedIsCreatedOnce();

private:
    FirstPaint firstPaint;
    QObject context;
    bool acted = false;
};

void StartupTest::init() {
    Fake.Reset();
    qApp->installEventFilter(&firstPaint);
    // Should the program not end, the test fails instead of hanging.
    QTimer::singleShot(20000, &context, [] {
        if (Form1) {
            Form1->Close();
        }
    });
}

void StartupTest::quitterEndsProgramAfterClosingLink() {
    QStringList beforeQuitting;
    guitest::WhenReady(&context, MainWindowUp, [&] {
        QCOMPARE(Application->MainForm(), Form1);
        QVERIFY(APropos);
        QVERIFY(!APropos->isVisible());
        QCOMPARE(Form1->windowTitle(), QStringLiteral("Pelvane"));
        QTRY_VERIFY(firstPaint.Seen);
        beforeQuitting = Fake.Calls;
        auto* bar = Form1->findChild<QMenuBar*>(QStringLiteral("MainMenu1"));
        auto* fichier = Form1->findChild<QMenu*>(QStringLiteral("Fichier1"));
        QTest::mouseClick(bar, Qt::LeftButton, {},
                          bar->actionGeometry(fichier->menuAction()).center());
        QTRY_VERIFY(fichier->isVisible());
        QTest::mouseClick(fichier, Qt::LeftButton, {},
                          fichier->actionGeometry(fichier->actions().first()).center());
        acted = true;
    });
    QCOMPARE(ProgramMain(), 0);
    QVERIFY(acted);
    QCOMPARE(beforeQuitting, (QStringList{"Open", "Drawn"}));
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Drawn", "Close"}));
    QVERIFY(!Form1->isVisible());
    // The opening's result is in the window from its first frame on.
    QCOMPARE(firstPaint.Status, QStringLiteral("OK"));
}

void StartupTest::closeButtonEndsProgramWithoutClosingLink() {
    guitest::WhenReady(&context, MainWindowUp, [&] {
        QTest::mouseClick(Form1->findChild<QCheckBox*>(QStringLiteral("CheckBox3")), Qt::LeftButton,
                          {}, QPoint(6, 8));
        Form1->windowHandle()->close();
        acted = true;
    });
    QCOMPARE(ProgramMain(), 0);
    QVERIFY(acted);
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Drawn", "Send 4"}));
}

void StartupTest::errorBoxDuringLoopThenProgramGoesOn() {
    Fake.ThrowOnSend = QStringLiteral("Panne");
    QStringList shown;
    guitest::WhenReady(&context, MainWindowUp, [&] {
        guitest::AnswerErrorBox(&context, shown);
        QTest::mouseClick(Form1->findChild<QCheckBox*>(QStringLiteral("CheckBox1")), Qt::LeftButton,
                          {}, QPoint(6, 8));
        // Back in the program's loop, which goes on handling the window.
        QTimer::singleShot(0, &context, [&] {
            QTest::mouseClick(Form1->findChild<QCheckBox*>(QStringLiteral("CheckBox2")),
                              Qt::LeftButton, {}, QPoint(6, 8));
            Form1->windowHandle()->close();
            acted = true;
        });
    });
    QCOMPARE(ProgramMain(), 0);
    QVERIFY(acted);
    QCOMPARE(shown, QStringList{"Panne"});
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Drawn", "Send 1", "Send 3"}));
}

void StartupTest::exceptionFromFormShowEndsProgram() {
    // Raised while Run makes the window visible, before the loop: the entry function shows it,
    // and the program ends instead of entering its loop.
    Fake.ThrowOnOpen = QStringLiteral("Panne à l'ouverture");
    QStringList shown;
    bool loopRan = false;
    QObject watch;
    guitest::WhenReady(
        &context, [] { return guitest::ErrorBox() != nullptr; },
        [&] {
            shown << guitest::ErrorBox()->text();
            guitest::WhenReady(&watch, MainWindowUp, [&] {
                loopRan = true;
                Form1->Close();
            });
            guitest::ErrorBox()->button(QMessageBox::Ok)->click();
        });
    QCOMPARE(ProgramMain(), 0);
    QCOMPARE(shown, QStringList{"Panne à l'ouverture"});
    QVERIFY(!loopRan);
    QCOMPARE(Fake.Calls.first(), QStringLiteral("Open"));
    QVERIFY(!Fake.Calls.contains(QStringLiteral("Close")));
}

void StartupTest::failedOpeningIsShownInTheFirstFrame() {
    Fake.OpenResult = false;
    guitest::WhenReady(&context, MainWindowUp, [&] {
        QTRY_VERIFY(firstPaint.Seen);
        Form1->windowHandle()->close();
        acted = true;
    });
    QCOMPARE(ProgramMain(), 0);
    QVERIFY(acted);
    QCOMPARE(firstPaint.Status, QStringLiteral("Erreur ouverture"));
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Drawn"}));
}

void StartupTest::aboutBoxIsCreatedOnceTheWindowIsDrawn() {
    QStringList shown;
    int boxes = 0;
    guitest::WhenReady(&context, MainWindowUp, [&] {
        QVERIFY(APropos);
        QVERIFY(!APropos->isVisible());
        guitest::WhenReady(&context, AboutBoxUp, [&] {
            shown = AboutBoxTexts();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        });
        auto* bar = Form1->findChild<QMenuBar*>(QStringLiteral("MainMenu1"));
        QTest::mouseClick(
            bar, Qt::LeftButton, {},
            bar->actionGeometry(Form1->findChild<QAction*>(QStringLiteral("APropos1"))).center());
        boxes = AboutBoxes();
        Form1->windowHandle()->close();
        acted = true;
    });
    QCOMPARE(ProgramMain(), 0);
    QVERIFY(acted);
    QVERIFY(firstPaint.Seen);
    QVERIFY(!firstPaint.AboutBoxThen);
    QCOMPARE(shown, ShownAboutBox);
    QCOMPARE(boxes, 1);
}

void StartupTest::aboutBoxAskedForBeforeItIsCreatedIsCreatedOnce() {
    AskForAboutBoxAtFirstPaint asker;
    qApp->installEventFilter(&asker);
    QStringList shown;
    int boxes = 0;
    guitest::WhenReady(&context, AboutBoxUp, [&] {
        shown = AboutBoxTexts();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        guitest::WhenReady(&context, MainWindowUp, [&] {
            boxes = AboutBoxes();
            Form1->windowHandle()->close();
            acted = true;
        });
    });
    QCOMPARE(ProgramMain(), 0);
    qApp->removeEventFilter(&asker);
    QVERIFY(acted);
    QVERIFY(asker.Asked);
    QVERIFY(!asker.AboutBoxThen);
    QCOMPARE(shown, ShownAboutBox);
    QCOMPARE(boxes, 1);
}

PELVANE_GUI_TEST_MAIN(StartupTest)
#include "startup_test.moc"
