// The main window on the real DllPelvane, over the driver's simulated host: the module's
// opening and the frames it receives follow the boxes, and failures reach the status bar.
#include "GuiTest.h"

#include "Unit1.h"

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"
#include "vcl/StatusBar.h"

#include <QCheckBox>

#include <cstddef>
#include <memory>
#include <vector>

using pelvane::driver::ModuleDescriptors;
using pelvane::driver::SimulatedDevice;
using pelvane::driver::SimulatedHost;

namespace {

// Lets expected bytes be written as plain numbers, since std::byte has no implicit conversion from
// int. Values must lie within 0 to 255; higher bits would be cut off.
std::vector<std::byte> Bytes(std::initializer_list<int> values) {
    std::vector<std::byte> bytes;
    for (int value : values) {
        bytes.push_back(std::byte(value));
    }
    return bytes;
}

}  // namespace

class RealLibraryTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void boxesSwitchTheModuleOutputs();
    void unpluggedModuleShowsErreurAndLeavesBoxes();
    void noModuleShowsErreurOuverture();

private:
    QCheckBox* Box(int number) {
        return form->findChild<QCheckBox*>(QStringLiteral("CheckBox%1").arg(number));
    }
    QString Panel1() {
        return form->findChild<TStatusBar*>(QStringLiteral("StatusBar1"))->PanelText(1);
    }
    // Being drawn is enough here: these tests only click, and no key depends on the focus.
    void ShowAndWait() {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    // Kept by the test as well as given to the driver, so that each test can plug in its own
    // devices.
    std::shared_ptr<SimulatedHost> host;
    std::unique_ptr<TForm1> form;
};

// The simulated host is installed before the form exists, and starts with no device. Each test
// adds its device before showing the form, because showing is what opens the module.
void RealLibraryTest::init() {
    host = std::make_shared<SimulatedHost>();
    pelvane::driver::testing::InstallHost(host);
    form = std::make_unique<TForm1>();
}

void RealLibraryTest::cleanup() {
    // The form goes first, so that none of its handlers can use the library once the link is
    // closed.
    form.reset();
    // The driver's host may change only while nothing is open on it.
    ClosePelvane();
    pelvane::driver::testing::ResetDriver();
    host.reset();
}

void RealLibraryTest::boxesSwitchTheModuleOutputs() {
    const std::shared_ptr<SimulatedDevice> module = host->AddDevice("module", ModuleDescriptors());
    QVERIFY(module);
    ShowAndWait();
    QCOMPARE(Panel1(), QStringLiteral("OK"));
    QVERIFY(module->IsOpen());
    // Opening alone writes nothing to the module; the first frame comes with the first change.
    QVERIFY(module->Written().empty());
    QTest::mouseClick(Box(3), Qt::LeftButton, {}, QPoint(6, 8));
    QTest::mouseClick(Box(1), Qt::LeftButton, {}, QPoint(6, 8));
    QTest::mouseClick(Box(3), Qt::LeftButton, {}, QPoint(6, 8));
    QCOMPARE(Panel1(), QStringLiteral("OK"));
    const std::vector<std::vector<std::byte>> written = module->Written();
    QCOMPARE(written.size(), std::size_t(3));
    // The outputs' byte is the complement of the mask in its high half.
    const int outputs[] = {0xBF, 0xAF, 0xEF};
    // The masks are 4, 5 and 1. Shifted into the high half, 4 is 0x40, whose complement is 0xBF;
    // likewise 0x50 gives 0xAF and 0x10 gives 0xEF.
    for (std::size_t index = 0; index < written.size(); ++index) {
        // Checked first, so that taking the first three bytes below stays within the frame.
        QCOMPARE(written[index].size(), std::size_t(8));
        const std::vector<std::byte> head(written[index].begin(), written[index].begin() + 3);
        QVERIFY(head == Bytes({0x55, 0xAA, outputs[index]}));
    }
}

void RealLibraryTest::unpluggedModuleShowsErreurAndLeavesBoxes() {
    const std::shared_ptr<SimulatedDevice> module = host->AddDevice("module", ModuleDescriptors());
    ShowAndWait();
    QCOMPARE(Panel1(), QStringLiteral("OK"));
    // Unplugged only after a good opening, so the failure shown comes from the send.
    module->Unplug();
    QTest::mouseClick(Box(2), Qt::LeftButton, {}, QPoint(6, 8));
    QCOMPARE(Panel1(), QStringLiteral("Erreur"));
    QVERIFY(Box(2)->isChecked());
}

void RealLibraryTest::noModuleShowsErreurOuverture() {
    // A device is present, but with other descriptors, so the opening must fail rather than take
    // whatever is plugged in.
    host->AddDevice("other", pelvane::driver::OtherDeviceDescriptors());
    ShowAndWait();
    QCOMPARE(Panel1(), QStringLiteral("Erreur ouverture"));
    QTest::mouseClick(Box(4), Qt::LeftButton, {}, QPoint(6, 8));
    // The click still tries to send, and that failure replaces the opening's message.
    QCOMPARE(Panel1(), QStringLiteral("Erreur"));
    QVERIFY(Box(4)->isChecked());
}

PELVANE_GUI_TEST_MAIN(RealLibraryTest)
#include "real_library_test.moc"
