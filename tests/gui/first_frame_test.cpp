// Tests of forms created after the main form's first frame, in a process of their own: which
// form is the main one is settled once per process.
#include "GuiTest.h"

#include <QLabel>

namespace {

class SmallForm : public TForm {
public:
    SmallForm() {
        auto* client = new QLabel(QStringLiteral("Forme"));
        client->setFixedSize(80, 40);
        setCentralWidget(client);
    }
};

}  // namespace

class FirstFrameTest : public QObject {
    Q_OBJECT

private slots:
    void onlyTheMainFormsFirstFrameCounts();
};

void FirstFrameTest::onlyTheMainFormsFirstFrameCounts() {
    // Without a main form, the form is created at once, and becomes the main form.
    SmallForm* main = nullptr;
    Application->CreateFormAfterFirstFrame(main);
    QVERIFY(main);
    QCOMPARE(Application->MainForm(), main);
    QVERIFY(!main->isVisible());

    SmallForm* later = nullptr;
    Application->CreateFormAfterFirstFrame(later);
    // Another window drawn first does not count.
    SmallForm other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    other.repaint();
    QApplication::processEvents();
    QVERIFY(!later);
    // The main form's first frame does.
    main->show();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    QTRY_VERIFY(later);
    QVERIFY(later != main);
    QVERIFY(!later->isVisible());
    main->hide();
}

PELVANE_GUI_TEST_MAIN(FirstFrameTest)
#include "first_frame_test.moc"
