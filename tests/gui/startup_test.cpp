// Tests of the whole program on the recording fake of DllPelvane: the entry function creates
// both forms, opens the module before the main window is first drawn, and returns 0 whichever
// way the window is closed or an exception ends the start. Each test function runs in a process
// of its own (see CMakeLists).
#include "GuiTest.h"

#include "About.h"
#include "FakeDllPelvane.h"
#include "Unit1.h"
#include "vcl/StatusBar.h"

#include <QCheckBox>
#include <QMenu>
#include <QMenuBar>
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
            }
        }
        return false;
    }
    bool Seen = false;
    QString Status;
};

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

PELVANE_GUI_TEST_MAIN(StartupTest)
#include "startup_test.moc"
