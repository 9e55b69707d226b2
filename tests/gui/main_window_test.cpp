// Tests of the main window on the recording fake of DllPelvane: its design, when each of the
// three functions is called, what the status bar then says, the keyboard, the menu and the
// About box shown from it.
#include "GuiTest.h"

#include "About.h"
#include "FakeDllPelvane.h"
#include "Unit1.h"

#include "vcl/StatusBar.h"

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QWindow>

#include <memory>

namespace {

// Notes in the fake's log when the window it watches is closed or hidden, so that the order of
// the library's calls and of the window's events can be checked together.
class WindowEvents : public QObject {
public:
    // Sees each event before the watched window does and logs only Hide, into the same list the
    // fake fills. Closing a widget hides it too, so that case needs no branch of its own.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide) {
            Fake.Calls << QStringLiteral("Hidden");
        }
        // False lets the event go on to the window; true would swallow it.
        return false;
    }
};

// A point on the box itself, where a user clicks it.
const QPoint kOnTheBox(6, 8);

}  // namespace

// QTest runs each private slot as a test, or as the supplier of rows for one when its name ends in
// _data. It calls init and cleanup around every test and every row, so each starts with an empty
// log and a form not yet shown. The helpers below are plain members, which keeps QTest from
// running them.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void designedTexts();
    void menuHoldsQuitterAndAProposWithoutShortcuts();
    void designedGeometry_data();
    void designedGeometry();
    void windowPlaceSizeAndFont();
    void panelOneReportsOpening_data();
    void panelOneReportsOpening();
    void formShowRunsOnEachShowing();
    void maskOfEachBox_data();
    void maskOfEachBox();
    void sequenceOfChangesSendsFullMaskEachTime();
    void everyKindOfChangeSends_data();
    void everyKindOfChangeSends();
    void failedSendShowsErreurAndLeavesBoxes();
    void failedOpeningStillSends();
    void onlyTheBoxesTakeFocus();
    void focusMovesAmongBoxes_data();
    void focusMovesAmongBoxes();
    void quitterClosesLinkBeforeWindow();
    void closeButtonEndsWithoutClosingLink();
    void aboutBoxFromMenuIsModal();
    void exceptionFromHandlerIsShownAndWindowGoesOn();

private:
    // Ends the whole program when the search fails: QVERIFY returns without a value, so it cannot
    // be used in a function that must return a pointer. Callers may therefore use the result
    // unchecked.
    template <class T>
    T* Find(const char* name) {
        // Type and object name must both match, at any depth below the form.
        T* widget = form->findChild<T*>(QString::fromLatin1(name));
        if (!widget) {
            qFatal("no %s in the main window", name);
        }
        return widget;
    }
    QCheckBox* Box(int number) {
        // The temporary byte array lives until the end of the full expression, so the pointer
        // stays valid throughout Find.
        return Find<QCheckBox>(QStringLiteral("CheckBox%1").arg(number).toLatin1().constData());
    }
    TStatusBar* StatusBar() { return Find<TStatusBar>("StatusBar1"); }
    // Waits for the window to be active, not merely drawn, because QApplication::focusWidget() has
    // nothing to return until then and the keyboard tests depend on it.
    void ShowAndWait() {
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }
    // Clicks the menu bar's entry for `action` at its place, as a user does.
    void ClickOnMenuBar(QAction* action) {
        auto* bar = Find<QMenuBar>("MainMenu1");
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(action).center());
    }

    // These two own the forms; the globals Form1 and APropos only point at them between init and
    // cleanup.
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAPropos> about;
};

void MainWindowTest::init() {
    // The log is emptied before the forms are built, so a library call made by a constructor would
    // be seen by designedTexts.
    Fake.Reset();
    form = std::make_unique<TForm1>();
    about = std::make_unique<TAPropos>();
    Form1 = form.get();
    APropos = about.get();
}

// The globals are cleared before the forms are destroyed, so they never point at a dead form, even
// while the destructors run.
void MainWindowTest::cleanup() {
    Form1 = nullptr;
    APropos = nullptr;
    about.reset();
    form.reset();
}

// Checks the form as built and never shown: its title is still the design's Form1 and the second
// panel is empty. Both change on showing, as panelOneReportsOpening checks.
void MainWindowTest::designedTexts() {
    QCOMPARE(form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
    QCOMPARE(Find<QGroupBox>("GroupBox1")->title(), QStringLiteral("Sorties du module"));
    for (int number = 1; number <= 4; ++number) {
        QCheckBox* box = Box(number);
        QCOMPARE(box->text(), QStringLiteral("CheckBox%1").arg(number));
        QCOMPARE(box->parentWidget(), Find<QGroupBox>("GroupBox1"));
        QVERIFY(!box->isChecked());
        QVERIFY(!box->isTristate());
    }
    QCOMPARE(StatusBar()->panelWidths(), QStringLiteral("50,50"));
    QCOMPARE(StatusBar()->PanelText(0), QStringLiteral("USB"));
    QCOMPARE(StatusBar()->PanelText(1), QString());
    QCOMPARE(ProgramTitle, QStringLiteral("Pelvane"));
    // Building the forms must not touch the library; the opening waits for the first showing.
    QVERIFY(Fake.Calls.isEmpty());
}

void MainWindowTest::menuHoldsQuitterAndAProposWithoutShortcuts() {
    auto* bar = Find<QMenuBar>("MainMenu1");
    QCOMPARE(form->menuWidget(), bar);
    const QList<QAction*> onBar = bar->actions();
    QCOMPARE(onBar.size(), 2);
    QMenu* fichier = onBar[0]->menu();
    QVERIFY(fichier);
    QCOMPARE(fichier->objectName(), QStringLiteral("Fichier1"));
    QCOMPARE(fichier->title(), QStringLiteral("&Fichier"));
    QCOMPARE(fichier->actions().size(), 1);
    QCOMPARE(fichier->actions()[0]->objectName(), QStringLiteral("Quitter1"));
    QCOMPARE(fichier->actions()[0]->text(), QStringLiteral("&Quitter"));
    QCOMPARE(onBar[1]->objectName(), QStringLiteral("APropos1"));
    QCOMPARE(onBar[1]->text(), QStringLiteral("A &Propos"));
    // With no drop-down, one click on the bar triggers this entry directly, which
    // aboutBoxFromMenuIsModal relies on.
    QVERIFY(!onBar[1]->menu());
    // The letters marked by & are mnemonics, which shortcuts() does not list, so they do not fail
    // this check.
    for (QAction* action : form->findChildren<QAction*>()) {
        QVERIFY2(action->shortcuts().isEmpty(), qPrintable(action->objectName()));
    }
}

// Positions are relative to each widget's parent. CheckBox1 at (16, 32) inside GroupBox1 at (24,
// 24) is thus at (40, 56) in the client area. The status bar starts at 189 and is 19 high, so it
// ends at 208, the client area's height.
void MainWindowTest::designedGeometry_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("GroupBox1") << "GroupBox1" << QRect(24, 24, 129, 145);
    QTest::newRow("CheckBox1") << "CheckBox1" << QRect(16, 32, 97, 17);
    QTest::newRow("CheckBox2") << "CheckBox2" << QRect(16, 56, 97, 17);
    QTest::newRow("CheckBox3") << "CheckBox3" << QRect(16, 80, 97, 17);
    QTest::newRow("CheckBox4") << "CheckBox4" << QRect(16, 104, 97, 17);
    QTest::newRow("StatusBar1") << "StatusBar1" << QRect(0, 189, 172, 19);
}

void MainWindowTest::designedGeometry() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    ShowAndWait();
    QCOMPARE(Find<QWidget>(name.toLatin1().constData())->geometry(), geometry);
}

void MainWindowTest::windowPlaceSizeAndFont() {
    ShowAndWait();
    QCOMPARE(form->pos(), QPoint(436, 334));
    auto* bar = Find<QMenuBar>("MainMenu1");
    // The client area lies below the menu bar and ends at the window's bottom edge.
    QCOMPARE(form->centralWidget()->geometry(), QRect(0, bar->height(), 172, 208));
    // The menu bar's height depends on the system, so it is added rather than fixed: a bar 20 high
    // gives a window of 172 x 228.
    QCOMPARE(form->size(), QSize(172, bar->height() + 208));
    // Equal limits mean that the user cannot resize the window.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!StatusBar()->isSizeGripEnabled());
    for (QWidget* widget : {static_cast<QWidget*>(form.get()), Find<QWidget>("GroupBox1"),
                            static_cast<QWidget*>(Box(1)), static_cast<QWidget*>(Box(4))}) {
        // QFont::family() gives the family asked for, so this holds even where the font is not
        // installed and another is drawn.
        QCOMPARE(widget->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(widget->font().pixelSize(), 11);
    }
    QCOMPARE(StatusBar()->font(), QApplication::font(StatusBar()));
    // The menu bar, like its drop-down, speaks in the system's menu font.
    QCOMPARE(bar->font(), QApplication::font(bar));
    QCOMPARE(bar->font(), Find<QMenu>("Fichier1")->font());
}

void MainWindowTest::panelOneReportsOpening_data() {
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("text");
    QTest::newRow("module found") << true << "OK";
    QTest::newRow("no module") << false << "Erreur ouverture";
}

void MainWindowTest::panelOneReportsOpening() {
    QFETCH(bool, opens);
    QFETCH(QString, text);
    Fake.OpenResult = opens;
    // This starting text matches neither expected one, so the test fails if OnShow is never
    // emitted.
    QString panelWhenOpened = QStringLiteral("not opened");
    // Qt calls directly connected slots in the order of connection, so this one comes after any
    // the form's constructor connected.
    connect(form.get(), &TForm::OnShow, this, [&] {
        // Runs after FormShow: by then the window has its title and status.
        panelWhenOpened = StatusBar()->PanelText(1);
        QCOMPARE(form->windowTitle(), QStringLiteral("Pelvane"));
    });
    ShowAndWait();
    QCOMPARE(panelWhenOpened, text);
    QCOMPARE(StatusBar()->PanelText(1), text);
    QCOMPARE(StatusBar()->PanelText(0), QStringLiteral("USB"));
    // A single entry: showing the window opens the module once and sends no mask.
    QCOMPARE(Fake.Calls, QStringList{"Open"});
    // A screen reader reads each panel by what it reports and what it shows.
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(StatusBar());
    QCOMPARE(bar->role(), QAccessible::StatusBar);
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Barre d'état"));
    QStringList panels;
    for (int index = 0; index < bar->childCount(); ++index) {
        QAccessibleInterface* panel = bar->child(index);
        QAccessibleTextInterface* shown = panel->textInterface();
        // The name says what the panel reports, the text interface what it shows. A panel without
        // that interface gives "(no text)" and fails the comparison below instead of crashing on a
        // null pointer.
        panels << QStringLiteral("%1: %2").arg(
            panel->text(QAccessible::Name),
            shown ? shown->text(0, shown->characterCount()) : QStringLiteral("(no text)"));
    }
    QCOMPARE(panels, (QStringList{"Liaison: USB", "État de la liaison: " + text}));
}

// The first opening fails and the second succeeds, so the final OK proves that the panel is
// written anew on each showing, not just the first.
void MainWindowTest::formShowRunsOnEachShowing() {
    Fake.OpenResult = false;
    ShowAndWait();
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("Erreur ouverture"));
    form->hide();
    Fake.OpenResult = true;
    ShowAndWait();
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Open"}));
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("OK"));
}

// Box n stands for bit n - 1 of the mask: CheckBox3 gives 1 << 2, which is 4.
void MainWindowTest::maskOfEachBox_data() {
    QTest::addColumn<int>("box");
    QTest::addColumn<QString>("send");
    QTest::newRow("CheckBox1") << 1 << "Send 1";
    QTest::newRow("CheckBox2") << 2 << "Send 2";
    QTest::newRow("CheckBox3") << 3 << "Send 4";
    QTest::newRow("CheckBox4") << 4 << "Send 8";
}

void MainWindowTest::maskOfEachBox() {
    QFETCH(int, box);
    QFETCH(QString, send);
    ShowAndWait();
    QTest::mouseClick(Box(box), Qt::LeftButton, {}, kOnTheBox);
    QCOMPARE(Fake.Calls, (QStringList{"Open", send}));
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("OK"));
    // The second click unticks the only ticked box, and the empty mask is sent like any other.
    QTest::mouseClick(Box(box), Qt::LeftButton, {}, kOnTheBox);
    QCOMPARE(Fake.Calls, (QStringList{"Open", send, "Send 0"}));
}

// Clicking 3, 1, 3, 1 ticks both boxes and then unticks both. The masks are 4, then 4 + 1 = 5,
// then 1 once box 3 is off, then 0.
void MainWindowTest::sequenceOfChangesSendsFullMaskEachTime() {
    ShowAndWait();
    for (int box : {3, 1, 3, 1}) {
        QTest::mouseClick(Box(box), Qt::LeftButton, {}, kOnTheBox);
    }
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Send 4", "Send 5", "Send 1", "Send 0"}));
    for (int box = 1; box <= 4; ++box) {
        QVERIFY(!Box(box)->isChecked());
    }
}

void MainWindowTest::everyKindOfChangeSends_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("click on the box") << "box";
    QTest::newRow("click on the caption") << "caption";
    QTest::newRow("space bar") << "space";
    QTest::newRow("by the program") << "program";
}

void MainWindowTest::everyKindOfChangeSends() {
    QFETCH(QString, how);
    ShowAndWait();
    // Box 4 is ticked beforehand so that the expected mask, 8 + 2 = 10, shows the other boxes
    // being sent too. Clearing the log then drops the opening and this first send.
    Box(4)->setChecked(true);
    Fake.Calls.clear();
    QCheckBox* box = Box(2);
    if (how == "box") {
        QTest::mouseClick(box, Qt::LeftButton, {}, kOnTheBox);
    } else if (how == "caption") {
        // 40 pixels in, the point lies on the caption, right of the square that kOnTheBox hits.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(40, 8));
    } else if (how == "space") {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
    } else {
        // No input event is involved here: the send follows the change of state, so program code
        // that ticks a box also sends.
        box->setChecked(true);
    }
    QVERIFY(box->isChecked());
    QCOMPARE(Fake.Calls, QStringList{"Send 10"});
}

void MainWindowTest::failedSendShowsErreurAndLeavesBoxes() {
    ShowAndWait();
    // Holds the result of one send only; the click after it succeeds again.
    Fake.SendResults = {false};
    QTest::mouseClick(Box(2), Qt::LeftButton, {}, kOnTheBox);
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("Erreur"));
    QVERIFY(Box(2)->isChecked());
    // The next change carries all four boxes again.
    QTest::mouseClick(Box(1), Qt::LeftButton, {}, kOnTheBox);
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("OK"));
    // Send 3 is 2 + 1: box 2 kept its tick after the failure, so its bit goes out again.
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Send 2", "Send 3"}));
}

// A failed opening does not stop later sends. The click still reaches the library, and its own
// failure replaces "Erreur ouverture" with "Erreur".
void MainWindowTest::failedOpeningStillSends() {
    Fake.OpenResult = false;
    Fake.SendResults = {false};
    ShowAndWait();
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("Erreur ouverture"));
    QTest::mouseClick(Box(1), Qt::LeftButton, {}, kOnTheBox);
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("Erreur"));
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Send 1"}));
}

void MainWindowTest::onlyTheBoxesTakeFocus() {
    QStringList focusable;
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        if (widget->focusPolicy() != Qt::NoFocus) {
            focusable << widget->objectName();
        }
    }
    // findChildren follows the object tree, not the tab order, so the names are sorted before
    // comparing.
    focusable.sort();
    QCOMPARE(focusable, (QStringList{"CheckBox1", "CheckBox2", "CheckBox3", "CheckBox4"}));
}

// Each row pairs the keys pressed with the box expected to hold the focus after each one, starting
// from box 1. Both directions wrap: the fourth Tab goes from 4 back to 1, and Up from 1 goes to 4.
void MainWindowTest::focusMovesAmongBoxes_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QList<int>>("focused");
    QTest::newRow("Tab round") << QList<int>{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab}
                               << QList<int>{2, 3, 4, 1};
    QTest::newRow("Shift+Tab") << QList<int>{Qt::Key_Backtab, Qt::Key_Backtab} << QList<int>{4, 3};
    QTest::newRow("Down and Right")
        << QList<int>{Qt::Key_Down, Qt::Key_Right, Qt::Key_Down} << QList<int>{2, 3, 4};
    QTest::newRow("Up and Left") << QList<int>{Qt::Key_Up, Qt::Key_Left, Qt::Key_Right}
                                 << QList<int>{4, 3, 4};
}

void MainWindowTest::focusMovesAmongBoxes() {
    QFETCH(QList<int>, keys);
    QFETCH(QList<int>, focused);
    ShowAndWait();
    QCOMPARE(QApplication::focusWidget(), Box(1));
    for (int step = 0; step < keys.size(); ++step) {
        // The key goes to whichever box has the focus now, so each step builds on the one before.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(keys[step]));
        QCOMPARE(QApplication::focusWidget(), Box(focused[step]));
    }
    // Moving the focus, by arrows included, must not tick a box, which would add a send.
    QCOMPARE(Fake.Calls, QStringList{"Open"});
}

void MainWindowTest::quitterClosesLinkBeforeWindow() {
    ShowAndWait();
    // Destroyed on return, before cleanup destroys the form; Qt drops a destroyed filter by
    // itself.
    WindowEvents events;
    form->installEventFilter(&events);
    auto* fichier = Find<QMenu>("Fichier1");
    ClickOnMenuBar(fichier->menuAction());
    // The entry's place is read and clicked only once the menu is on screen.
    QTRY_VERIFY(fichier->isVisible());
    QTest::mouseClick(fichier, Qt::LeftButton, {},
                      fichier->actionGeometry(Find<QAction>("Quitter1")).center());
    QTRY_VERIFY(!form->isVisible());
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Close", "Hidden"}));
}

void MainWindowTest::closeButtonEndsWithoutClosingLink() {
    ShowAndWait();
    QTest::mouseClick(Box(1), Qt::LeftButton, {}, kOnTheBox);
    // Closes through the platform window, as the title bar's button does, not through Quitter. The
    // log must then hold no Close.
    form->windowHandle()->close();
    QTRY_VERIFY(!form->isVisible());
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Send 1"}));
}

void MainWindowTest::aboutBoxFromMenuIsModal() {
    ShowAndWait();
    QTest::mouseClick(Box(2), Qt::LeftButton, {}, kOnTheBox);
    // Holds Open and Send 2. The same list at the end proves that neither round sent anything.
    const QStringList before = Fake.Calls;
    // Clicks given to a QWindow use the window's coordinates, so the point is mapped from the box
    // to the form.
    const QPoint boxInWindow = Box(1)->mapTo(form.get(), kOnTheBox);
    // The second round checks that the box can be shown again after being closed.
    for (int round = 0; round < 2; ++round) {
        bool shown = false;
        bool timedOut = false;
        // Created anew in each round and destroyed at its end, which cancels the 5-second timer;
        // otherwise the first round's timer could close the second round's box.
        QObject context;
        // Should the box not be closed from inside its loop, the test fails instead of hanging.
        QTimer::singleShot(5000, &context, [&] {
            timedOut = true;
            about->Close();
        });
        // Set up before the menu click below, because that click does not return until the box is
        // closed.
        guitest::WhenReady(
            &context, [this] { return QApplication::activeModalWidget() == about.get(); },
            [&] {
                shown = about->isVisible();
                // Input to the main window, as the window system delivers it, goes nowhere.
                QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, boxInWindow);
                QTest::keyClick(form->windowHandle(), Qt::Key_Space);
                // A failure here leaves the lambda before OK is pressed; the timer then closes the
                // box.
                QVERIFY(!Box(1)->isChecked());
                about->findChild<QPushButton*>(QStringLiteral("OK"))->click();
            });
        ClickOnMenuBar(Find<QAction>("APropos1"));
        QVERIFY(!timedOut);
        QVERIFY(shown);
        QVERIFY(!about->isVisible());
    }
    QCOMPARE(Fake.Calls, before);
    QVERIFY(!Box(1)->isChecked());
    QVERIFY(Box(2)->isChecked());
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("OK"));
}

void MainWindowTest::exceptionFromHandlerIsShownAndWindowGoesOn() {
    ShowAndWait();
    Fake.ThrowOnSend = QStringLiteral("Panne du module");
    QStringList shown;
    QObject context;
    // Must be in place before the click, as the error box is shown and answered while the click is
    // still being handled.
    guitest::AnswerErrorBox(&context, shown);
    QTest::mouseClick(Box(1), Qt::LeftButton, {}, kOnTheBox);
    QCOMPARE(shown, QStringList{"Panne du module"});
    QVERIFY(Box(1)->isChecked());
    // Still the text from the opening: the send threw, so it gave no result to show.
    QCOMPARE(StatusBar()->PanelText(1), QStringLiteral("OK"));
    QTest::mouseClick(Box(2), Qt::LeftButton, {}, kOnTheBox);
    // The throwing call is logged too, and the next one carries both boxes: 1 + 2 = 3.
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Send 1", "Send 3"}));
    QVERIFY(form->isVisible());
}

PELVANE_GUI_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
