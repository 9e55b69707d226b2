// Tests of the VCL layer on plain forms: OnShow, the designed place, modal showing and closing,
// the status bar's panels, what screen readers are told of forms and panels, and the application
// object's loop and error box.
#include "GuiTest.h"

#include "vcl/StatusBar.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

// A form with two boxes and a button, counting its OnShow and noting whether anything was
// drawn before the first one.
class TestForm : public TForm {
public:
    TestForm() {
        auto* client = new QWidget;
        client->setFixedSize(120, 90);
        First = new QCheckBox(QStringLiteral("First"), client);
        First->setGeometry(8, 8, 100, 17);
        Second = new QCheckBox(QStringLiteral("Second"), client);
        Second->setGeometry(8, 32, 100, 17);
        Button = new QPushButton(QStringLiteral("Button"), client);
        Button->setGeometry(8, 56, 75, 25);
        setCentralWidget(client);
        connect(this, &TForm::OnShow, this, [this](QObject* Sender) {
            QCOMPARE(Sender, this);
            ++Shows;
            DrawnBeforeShow = DrawnBeforeShow || Drawn;
        });
        First->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            Drawn = true;
        }
        return TForm::eventFilter(watched, event);
    }

    QCheckBox* First;
    QCheckBox* Second;
    QPushButton* Button;
    int Shows = 0;
    bool Drawn = false;
    bool DrawnBeforeShow = false;
};

}  // namespace

class VclTest : public QObject {
    Q_OBJECT

private slots:
    void onShowFiresOnEachChangeFromHiddenBeforeDrawing();
    void minimizingAndRestoringIsNotShowing();
    void formIsFixedAtItsDesignedPlace();
    void modalFormBlocksOtherWindowsUntilClosed();
    void closeButtonEndsModalShowingAndFormCanBeShownAgain();
    void arrowKeysMoveFocusOnePlace_data();
    void arrowKeysMoveFocusOnePlace();
    void statusBarPanels();
    void statusBarKeepsSystemFontAndHasNoSizeGrip();
    void formsShowToScreenReaders_data();
    void formsShowToScreenReaders();
    void panelsShowToScreenReadersByNameAndText();
    void showExceptionUsesStandardErrorBox();
    void exceptionsEscapingEventsAreShown_data();
    void exceptionsEscapingEventsAreShown();
    void exceptionFromOnShowIsShownAndFormStaysShown();
    void runShowsMainFormAndShowsEscapedExceptionsWhileLoopGoesOn();
    // After the one above, which has the main form drawn.
    void formAskedForAfterTheFirstFrameIsCreatedAtOnceOnceItIsOut();
};

void VclTest::onShowFiresOnEachChangeFromHiddenBeforeDrawing() {
    TestForm form;
    QCOMPARE(form.Shows, 0);
    form.show();
    QCOMPARE(form.Shows, 1);
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTRY_VERIFY(form.Drawn);
    QVERIFY(!form.DrawnBeforeShow);
    form.show();
    QCOMPARE(form.Shows, 1);
    form.hide();
    QCOMPARE(form.Shows, 1);
    form.show();
    QCOMPARE(form.Shows, 2);
}

void VclTest::minimizingAndRestoringIsNotShowing() {
    TestForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.showMinimized();
    QTRY_VERIFY(form.isMinimized());
    form.showNormal();
    QTRY_VERIFY(!form.isMinimized());
    QTest::qWait(20);
    QCOMPARE(form.Shows, 1);
}

void VclTest::formIsFixedAtItsDesignedPlace() {
    TestForm form;
    form.menuBar()->addAction(QStringLiteral("Menu"));
    form.setDesignedPosition(QPoint(300, 200));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.pos(), QPoint(300, 200));
    QCOMPARE(form.centralWidget()->size(), QSize(120, 90));
    QCOMPARE(form.centralWidget()->geometry().bottom(), form.height() - 1);
    QCOMPARE(form.height(), form.menuBar()->height() + 90);
    QCOMPARE(form.minimumSize(), form.maximumSize());
}

void VclTest::modalFormBlocksOtherWindowsUntilClosed() {
    TestForm other;
    other.setDesignedPosition(QPoint(0, 0));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    TestForm modal;
    modal.setDesignedPosition(QPoint(400, 0));
    connect(modal.Button, &QPushButton::clicked, &modal, &TForm::Close);
    const QPoint box = other.First->mapTo(&other, QPoint(6, 8));
    const guitest::ModalRun run = guitest::RunModal(modal, [&] {
        // Through the window system, as a user's click arrives.
        QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, box);
        QVERIFY(!other.First->isChecked());
        QCOMPARE(QApplication::activeModalWidget(), &modal);
        // The window manager keeps it above the window it was opened from.
        QCOMPARE(modal.windowHandle()->transientParent(), other.windowHandle());
        QTest::mouseClick(modal.Button, Qt::LeftButton);
    });
    QVERIFY(!run.TimedOut);
    QCOMPARE(run.Result, TForm::mrCancel);
    QVERIFY(!modal.isVisible());
    QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, box);
    QTRY_VERIFY(other.First->isChecked());
}

void VclTest::closeButtonEndsModalShowingAndFormCanBeShownAgain() {
    // Shown over another window, which takes the focus back in between.
    TestForm owner;
    owner.show();
    QVERIFY(QTest::qWaitForWindowActive(&owner));
    TestForm modal;
    for (int round = 1; round <= 2; ++round) {
        const guitest::ModalRun run =
            guitest::RunModal(modal, [&] { modal.windowHandle()->close(); });
        QVERIFY(!run.TimedOut);
        QCOMPARE(run.Result, TForm::mrCancel);
        QVERIFY(!modal.isVisible());
        QCOMPARE(modal.Shows, round);
    }
}

void VclTest::arrowKeysMoveFocusOnePlace_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("fromFirst");
    QTest::addColumn<QString>("focused");
    QTest::newRow("Down") << int(Qt::Key_Down) << true << "Second";
    QTest::newRow("Right") << int(Qt::Key_Right) << true << "Second";
    QTest::newRow("Up") << int(Qt::Key_Up) << false << "First";
    QTest::newRow("Left") << int(Qt::Key_Left) << false << "First";
}

void VclTest::arrowKeysMoveFocusOnePlace() {
    QFETCH(int, key);
    QFETCH(bool, fromFirst);
    QFETCH(QString, focused);
    TestForm form;
    form.Button->setFocusPolicy(Qt::NoFocus);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    (fromFirst ? form.First : form.Second)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    auto* box = qobject_cast<QCheckBox*>(QApplication::focusWidget());
    QVERIFY(box);
    QCOMPARE(box->text(), focused);
    QVERIFY(!form.First->isChecked() && !form.Second->isChecked());
}

void VclTest::statusBarPanels() {
    QWidget parent;
    TStatusBar bar(&parent);
    bar.setPanelWidths(QStringLiteral("50, 30,40"));
    // A text wider than its panel does not widen it.
    bar.setPanelTexts({QStringLiteral("one that is far too long"), QStringLiteral("two")});
    bar.setGeometry(0, 0, 200, 19);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QCOMPARE(bar.panelWidths(), QStringLiteral("50,30,40"));
    QCOMPARE(bar.panelTexts(), (QStringList{"one that is far too long", "two", ""}));
    bar.SetPanelText(2, QStringLiteral("three"));
    bar.SetPanelText(3, QStringLiteral("nowhere"));
    bar.SetPanelText(-1, QStringLiteral("nowhere"));
    QCOMPARE(bar.PanelText(2), QStringLiteral("three"));
    QCOMPARE(bar.PanelText(3), QString());
    const QList<QLabel*> labels = bar.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 3);
    // Side by side from the left, each as wide as designed but the last, which takes the rest.
    QCOMPARE(labels[0]->width(), 50);
    QCOMPARE(labels[1]->width(), 30);
    QVERIFY(labels[0]->geometry().right() < labels[1]->x());
    QVERIFY(labels[1]->geometry().right() < labels[2]->x());
    QVERIFY(labels[0]->x() <= 2);
    QCOMPARE(labels[2]->geometry().right(), 199);
    // Changing the widths keeps the texts of the panels that remain.
    bar.setPanelWidths(QStringLiteral("60"));
    QCOMPARE(bar.panelTexts(), QStringList{"one that is far too long"});
    QCOMPARE(bar.findChildren<QLabel*>(Qt::FindDirectChildrenOnly).size(), 1);
}

void VclTest::statusBarKeepsSystemFontAndHasNoSizeGrip() {
    QWidget parent;
    QFont tiny(QStringLiteral("MS Sans Serif"));
    tiny.setPixelSize(7);
    parent.setFont(tiny);
    TStatusBar bar(&parent);
    bar.setPanelWidths(QStringLiteral("50"));
    QVERIFY(!bar.isSizeGripEnabled());
    QCOMPARE(bar.font(), QApplication::font(&bar));
    QVERIFY(bar.font().pixelSize() != 7);
}

void VclTest::formsShowToScreenReaders_data() {
    QTest::addColumn<TForm::TBorderStyle>("style");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::newRow("single") << TForm::bsSingle << QAccessible::Window;
    QTest::newRow("dialog") << TForm::bsDialog << QAccessible::Dialog;
}

// A form's frame gives its role, and it is modal exactly while it is shown modally. (What Qt tells
// a screen reader as it changes is checked through AT-SPI by the end-to-end test: Qt tells
// nothing on this platform.)
void VclTest::formsShowToScreenReaders() {
    QFETCH(TForm::TBorderStyle, style);
    QFETCH(QAccessible::Role, role);
    TestForm owner;
    owner.show();
    QVERIFY(QTest::qWaitForWindowActive(&owner));
    TestForm form;
    form.setBorderStyle(style);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&form);
    QVERIFY(face);
    QCOMPARE(face->role(), role);
    bool modalWhileShown = false;
    const guitest::ModalRun run = guitest::RunModal(form, [&] {
        modalWhileShown = face->state().modal;
        form.Close();
    });
    QVERIFY(!run.TimedOut);
    QVERIFY(modalWhileShown);
    QVERIFY(!face->state().modal);
    // Shown plainly, it is not modal.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!face->state().modal);
    form.hide();
    // Its controls are still reached through it.
    bool buttonFound = false;
    std::function<void(QAccessibleInterface*)> look = [&](QAccessibleInterface* node) {
        buttonFound = buttonFound || node->object() == form.Button;
        for (int index = 0; index < node->childCount(); ++index) {
            look(node->child(index));
        }
    };
    look(face);
    QVERIFY(buttonFound);
    // The frame can change after the interface was made.
    form.setBorderStyle(style == TForm::bsDialog ? TForm::bsSingle : TForm::bsDialog);
    QVERIFY(face->role() != role);
}

// A named panel says what it reports by its name and what it shows by its text; an unnamed one is
// named by its text, as any label.
void VclTest::panelsShowToScreenReadersByNameAndText() {
    QWidget parent;
    TStatusBar bar(&parent);
    bar.setAccessibleName(QStringLiteral("Barre"));
    // Named before the panels exist, which keep their names when they are made again.
    bar.setPanelNames({QStringLiteral("Genre"), QString()});
    bar.setPanelWidths(QStringLiteral("50,50"));
    bar.setPanelWidths(QStringLiteral("50,50,50"));
    bar.setPanelTexts({QStringLiteral("USB"), QStringLiteral("Prêt")});
    bar.setGeometry(0, 0, 200, 19);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QAccessibleInterface* barFace = QAccessible::queryAccessibleInterface(&bar);
    QCOMPARE(barFace->role(), QAccessible::StatusBar);
    QCOMPARE(barFace->text(QAccessible::Name), QStringLiteral("Barre"));
    QCOMPARE(barFace->childCount(), 3);
    struct Panel {
        const char* Name;
        const char* Text;
    };
    const Panel panels[] = {{"Genre", "USB"}, {"Prêt", "Prêt"}, {"", ""}};
    for (int index = 0; index < 3; ++index) {
        QAccessibleInterface* face = barFace->child(index);
        QCOMPARE(face->role(), QAccessible::StaticText);
        QCOMPARE(face->text(QAccessible::Name), QString::fromUtf8(panels[index].Name));
        QVERIFY(face->state().readOnly);
        QAccessibleTextInterface* text = face->textInterface();
        QVERIFY(text);
        const QString shown = QString::fromUtf8(panels[index].Text);
        QCOMPARE(text->characterCount(), shown.size());
        QCOMPARE(text->text(0, text->characterCount()), shown);
        QCOMPARE(text->text(1, -1), shown.mid(1));
        QCOMPARE(text->text(-5, 99), shown);
    }
    // A new text is the panel's text, under the same name.
    bar.SetPanelText(0, QStringLiteral("Série"));
    QCOMPARE(barFace->child(0)->text(QAccessible::Name), QStringLiteral("Genre"));
    QCOMPARE(barFace->child(0)->textInterface()->text(0, 5), QStringLiteral("Série"));
    // Names can be changed afterwards; a panel beyond the names is named by its text again.
    bar.setPanelNames({QStringLiteral("Sorte")});
    QCOMPARE(barFace->child(0)->text(QAccessible::Name), QStringLiteral("Sorte"));
    QCOMPARE(barFace->child(1)->text(QAccessible::Name), QStringLiteral("Prêt"));
}

void VclTest::showExceptionUsesStandardErrorBox() {
    QString text;
    QString title;
    QObject context;
    guitest::WhenReady(
        &context, [] { return guitest::ErrorBox() != nullptr; },
        [&] {
            QMessageBox* box = guitest::ErrorBox();
            text = box->text();
            title = box->windowTitle();
            QCOMPARE(box->icon(), QMessageBox::Critical);
            box->button(QMessageBox::Ok)->click();
        });
    Application->ShowException(std::runtime_error("Le module a disparu"));
    QCOMPARE(text, QStringLiteral("Le module a disparu"));
    QCOMPARE(title, QGuiApplication::applicationDisplayName());
}

void VclTest::exceptionsEscapingEventsAreShown_data() {
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("message");
    QTest::newRow("std::exception") << true << "Le module a disparu";
    QTest::newRow("anything else") << false << "Exception de type inconnu.";
}

void VclTest::exceptionsEscapingEventsAreShown() {
    QFETCH(bool, standard);
    QFETCH(QString, message);
    // An object whose own event handling throws, outside any handler bound with Guarded.
    struct Thrower : QObject {
        bool Standard = true;
        int Events = 0;
        bool event(QEvent* event) override {
            if (event->type() != QEvent::User) {
                return QObject::event(event);
            }
            if (++Events == 1) {
                if (Standard) {
                    throw std::runtime_error("Le module a disparu");
                }
                throw 42;
            }
            return true;
        }
    } thrower;
    thrower.Standard = standard;
    QStringList shown;
    QObject context;
    guitest::AnswerErrorBox(&context, shown);
    QEvent first(QEvent::User);
    QCoreApplication::sendEvent(&thrower, &first);
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QTRY_COMPARE(thrower.Events, 2);
    QCOMPARE(shown, QStringList{message});
}

void VclTest::exceptionFromOnShowIsShownAndFormStaysShown() {
    TestForm form;
    connect(&form, &TForm::OnShow, &form, [] { throw std::runtime_error("Ouverture ratée"); });
    QStringList shown;
    QObject context;
    guitest::AnswerErrorBox(&context, shown);
    form.show();
    QCOMPARE(shown, QStringList{"Ouverture ratée"});
    QCOMPARE(form.Shows, 1);
    QVERIFY(form.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&form));
}

void VclTest::runShowsMainFormAndShowsEscapedExceptionsWhileLoopGoesOn() {
    TestForm* main = nullptr;
    Application->CreateForm(main);
    QCOMPARE(Application->MainForm(), main);
    QVERIFY(!main->isVisible());
    QVERIFY(main->windowHandle());
    int clicksAfterError = 0;
    bool thrown = false;
    connect(main->First, &QCheckBox::toggled, main, Guarded([&] {
                thrown = true;
                throw std::runtime_error("Panne");
            }));
    connect(main->Second, &QCheckBox::toggled, main, [&] { ++clicksAfterError; });
    QStringList messages;
    QObject context;
    guitest::WhenReady(
        &context, [main] { return main->isVisible(); },
        [&] {
            // The error box runs its own loop; it is answered from there.
            guitest::AnswerErrorBox(&context, messages);
            QTest::mouseClick(main->First, Qt::LeftButton, {}, QPoint(6, 8));
            QVERIFY(main->isVisible());
            QTest::mouseClick(main->Second, Qt::LeftButton, {}, QPoint(6, 8));
            main->Close();
        });
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, main, &TForm::Close);
    bound.start(10000);
    Application->Run();
    QVERIFY(bound.isActive());
    QVERIFY(thrown);
    QCOMPARE(messages, QStringList{"Panne"});
    QCOMPARE(clicksAfterError, 1);
    QVERIFY(!main->isVisible());
    QCOMPARE(main->Shows, 1);
}

void VclTest::formAskedForAfterTheFirstFrameIsCreatedAtOnceOnceItIsOut() {
    TForm* main = Application->MainForm();
    QVERIFY(main);
    TestForm* later = nullptr;
    Application->CreateFormAfterFirstFrame(later);
    // Created once the main form has been drawn: now, if it was before.
    main->show();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    QTRY_VERIFY(later);
    QVERIFY(later != main);
    QVERIFY(!later->isVisible());
    TestForm* atOnce = nullptr;
    Application->CreateFormAfterFirstFrame(atOnce);
    QVERIFY(atOnce);
    // Already set: nothing more is created.
    TestForm* same = later;
    Application->CreateFormAfterFirstFrame(same);
    QCOMPARE(same, later);
    const QWidgetList windows = QApplication::topLevelWidgets();
    QCOMPARE(std::count_if(windows.begin(), windows.end(),
                           [](QWidget* window) { return dynamic_cast<TestForm*>(window); }),
             3);
    main->hide();
}

PELVANE_GUI_TEST_MAIN(VclTest)
#include "vcl_test.moc"
