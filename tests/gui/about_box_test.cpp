// Tests of the About box: its design, the focus on OK, the ways it is closed or not, and what a
// screen reader reads of it.
#include "GuiTest.h"

#include "About.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QWindow>

#include <functional>
#include <memory>

class AboutBoxTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void designedPlaceAndSize();
    void labels_data();
    void labels();
    void okIsTheOnlyFocus();
    void closingWays_data();
    void closingWays();
    void sameTextsAndFocusEachTime();
    void screenReaderReadsModalDialog();

private:
    template <class T>
    T* Find(const QString& name) {
        T* widget = about->findChild<T*>(name);
        if (!widget) {
            qFatal("no %s in the About box", qPrintable(name));
        }
        return widget;
    }
    QStringList Texts() {
        return {about->windowTitle(), Find<QLabel>("Label1")->text(),
                Find<QLabel>("Label2")->text(), Find<QLabel>("Label3")->text(),
                Find<QPushButton>("OK")->text()};
    }

    std::unique_ptr<TAPropos> about;
};

void AboutBoxTest::init() {
    about = std::make_unique<TAPropos>();
    APropos = about.get();
}

void AboutBoxTest::cleanup() {
    APropos = nullptr;
    about.reset();
}

void AboutBoxTest::designedPlaceAndSize() {
    QCOMPARE(about->objectName(), QStringLiteral("APropos"));
    QCOMPARE(about->windowTitle(), QStringLiteral("A Propos"));
    QVERIFY(!about->isVisible());
    QVERIFY(!about->menuWidget());
    about->show();
    QVERIFY(QTest::qWaitForWindowExposed(about.get()));
    QCOMPARE(about->pos(), QPoint(435, 215));
    QCOMPARE(about->centralWidget()->geometry(), QRect(0, 0, 139, 134));
    QCOMPARE(about->size(), QSize(139, 134));
    QCOMPARE(about->minimumSize(), about->maximumSize());
    QCOMPARE(Find<QPushButton>("OK")->geometry(), QRect(31, 96, 75, 25));
    QCOMPARE(about->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(about->font().pixelSize(), 11);
}

void AboutBoxTest::labels_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<QString>("text");
    QTest::newRow("Label2") << "Label2" << QPoint(37, 16) << "Pelvane";
    QTest::newRow("Label3") << "Label3" << QPoint(42, 40) << "Version 1.0";
    QTest::newRow("Label1") << "Label1" << QPoint(16, 72) << QString();
}

void AboutBoxTest::labels() {
    QFETCH(QString, name);
    QFETCH(QPoint, place);
    QFETCH(QString, text);
    auto* label = Find<QLabel>(name);
    if (!text.isEmpty()) {
        QCOMPARE(label->text(), text);
    }
    // The notice is one line, and every label fits its text and the box.
    QVERIFY(!label->text().isEmpty());
    QVERIFY(!label->text().contains(u'\n'));
    QCOMPARE(label->pos(), place);
    QCOMPARE(label->height(), 13);
    QCOMPARE(label->width(), label->sizeHint().width());
    QVERIFY(label->geometry().right() < 139);
    QCOMPARE(label->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(label->font().pixelSize(), 11);
    QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    if (name == "Label2") {
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::black));
    }
}

void AboutBoxTest::okIsTheOnlyFocus() {
    QStringList focusable;
    for (QWidget* widget : about->findChildren<QWidget*>()) {
        if (widget->focusPolicy() != Qt::NoFocus) {
            focusable << widget->objectName();
        }
    }
    QCOMPARE(focusable, QStringList{"OK"});
}

void AboutBoxTest::closingWays_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("closes");
    QTest::newRow("OK clicked") << "click" << true;
    QTest::newRow("Return") << "Return" << true;
    QTest::newRow("Enter") << "Enter" << true;
    QTest::newRow("Space") << "Space" << true;
    QTest::newRow("close button") << "close button" << true;
    QTest::newRow("Escape") << "Escape" << false;
}

void AboutBoxTest::closingWays() {
    QFETCH(QString, way);
    QFETCH(bool, closes);
    auto* ok = Find<QPushButton>("OK");
    guitest::CloseCounter closeRequests;
    about->installEventFilter(&closeRequests);
    int requestsByWay = -1;
    const guitest::ModalRun run = guitest::RunModal(*about, [&] {
        QTRY_COMPARE(QApplication::focusWidget(), ok);
        if (way == "click") {
            QTest::mouseClick(ok, Qt::LeftButton);
        } else if (way == "close button") {
            about->windowHandle()->close();
        } else {
            const Qt::Key key = way == "Return"  ? Qt::Key_Return
                                : way == "Enter" ? Qt::Key_Enter
                                : way == "Space" ? Qt::Key_Space
                                                 : Qt::Key_Escape;
            QTest::keyClick(QApplication::focusWidget(), key);
        }
        QApplication::processEvents();
        requestsByWay = closeRequests.Count;
        if (requestsByWay == 0) {
            about->Close();
        }
    });
    QVERIFY(!run.TimedOut);
    QCOMPARE(requestsByWay, closes ? 1 : 0);
    QCOMPARE(run.Result, TForm::mrCancel);
    QVERIFY(!about->isVisible());
}

void AboutBoxTest::sameTextsAndFocusEachTime() {
    // The box is shown over a window, which becomes active again each time the box is hidden.
    TForm owner;
    owner.setCentralWidget(new QWidget);
    owner.centralWidget()->setFixedSize(100, 50);
    owner.show();
    const QStringList texts = Texts();
    for (int round = 0; round < 3; ++round) {
        QTRY_VERIFY(owner.isActiveWindow());
        QStringList shownTexts;
        QWidget* focused = nullptr;
        const guitest::ModalRun run = guitest::RunModal(*about, [&] {
            QTRY_VERIFY(QApplication::focusWidget());
            focused = QApplication::focusWidget();
            shownTexts = Texts();
            QTest::keyClick(focused, Qt::Key_Space);
        });
        QVERIFY(!run.TimedOut);
        QCOMPARE(shownTexts, texts);
        QCOMPARE(focused, Find<QPushButton>("OK"));
    }
}

void AboutBoxTest::screenReaderReadsModalDialog() {
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(about.get());
    QCOMPARE(box->role(), QAccessible::Dialog);
    QCOMPARE(box->text(QAccessible::Name), QStringLiteral("A Propos"));
    QVERIFY(!box->state().modal);
    QStringList read;
    bool modal = false;
    const guitest::ModalRun run = guitest::RunModal(*about, [&] {
        modal = box->state().modal;
        std::function<void(QAccessibleInterface*)> look = [&](QAccessibleInterface* node) {
            if (node->role() == QAccessible::StaticText || node->role() == QAccessible::Button) {
                read << node->text(QAccessible::Name);
            }
            for (int index = 0; index < node->childCount(); ++index) {
                look(node->child(index));
            }
        };
        look(box);
        about->Close();
    });
    QVERIFY(!run.TimedOut);
    QVERIFY(modal);
    QVERIFY(!box->state().modal);
    read.sort();
    QStringList shown = Texts().mid(1);
    shown.sort();
    QCOMPARE(read, shown);
}

PELVANE_GUI_TEST_MAIN(AboutBoxTest)
#include "about_box_test.moc"
