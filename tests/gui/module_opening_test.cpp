// Tests of the module's opening started ahead of the main window, on the recording fake of
// DllPelvane: it runs on a thread of its own while the caller goes on, its result (or its
// exception) is taken once, and without one pending the opening is made there and then.
#include "GuiTest.h"

#include "FakeDllPelvane.h"
#include "ModuleOpening.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <stdexcept>

class ModuleOpeningTest : public QObject {
    Q_OBJECT

private slots:
    void init() { Fake.Reset(); }
    void runsOnItsOwnThreadWhileTheCallerGoesOn();
    void resultIsTakenOnceThenTheNextCallOpensAgain_data();
    void resultIsTakenOnceThenTheNextCallOpensAgain();
    void startingAgainWhilePendingOpensOnce();
    void exceptionOfTheOpeningIsRaisedWhereItIsTaken();
};

void ModuleOpeningTest::runsOnItsOwnThreadWhileTheCallerGoesOn() {
    // The opening waits for the caller, which releases it only once StartModuleOpening has
    // returned: an opening made by the caller itself would wait in vain.
    QSemaphore release;
    std::atomic<bool> released = false;
    std::atomic<QThread*> thread = nullptr;
    Fake.DuringOpen = [&] {
        thread = QThread::currentThread();
        released = release.tryAcquire(1, 5000);
    };
    StartModuleOpening();
    release.release();
    QVERIFY(ModuleOpened());
    QVERIFY(released);
    QVERIFY(thread != nullptr && thread != QThread::currentThread());
    QCOMPARE(Fake.Calls, QStringList{"Open"});
}

void ModuleOpeningTest::resultIsTakenOnceThenTheNextCallOpensAgain_data() {
    QTest::addColumn<bool>("first");
    QTest::newRow("the module found first") << true;
    QTest::newRow("no module first") << false;
}

void ModuleOpeningTest::resultIsTakenOnceThenTheNextCallOpensAgain() {
    QFETCH(bool, first);
    Fake.OpenResult = first;
    StartModuleOpening();
    QCOMPARE(ModuleOpened(), first);
    QCOMPARE(Fake.Calls, QStringList{"Open"});
    Fake.OpenResult = !first;
    QCOMPARE(ModuleOpened(), !first);
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Open"}));
}

void ModuleOpeningTest::startingAgainWhilePendingOpensOnce() {
    QSemaphore release;
    Fake.DuringOpen = [&] { release.tryAcquire(1, 5000); };
    StartModuleOpening();
    StartModuleOpening();
    release.release(2);
    QVERIFY(ModuleOpened());
    QCOMPARE(Fake.Calls, QStringList{"Open"});
}

void ModuleOpeningTest::exceptionOfTheOpeningIsRaisedWhereItIsTaken() {
    Fake.ThrowOnOpen = QStringLiteral("Panne à l'ouverture");
    StartModuleOpening();
    QString raised;
    try {
        ModuleOpened();
    } catch (const std::runtime_error& error) {
        raised = QString::fromUtf8(error.what());
    }
    QCOMPARE(raised, QStringLiteral("Panne à l'ouverture"));
    // Taken with its exception: the next call opens again.
    QVERIFY(ModuleOpened());
    QCOMPARE(Fake.Calls, (QStringList{"Open", "Open"}));
}

PELVANE_GUI_TEST_MAIN(ModuleOpeningTest)
#include "module_opening_test.moc"
