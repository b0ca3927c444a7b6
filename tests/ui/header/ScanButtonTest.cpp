/*
 * Drives a ScanButton through QTest mouse events and checks its two zones. A click in the body
 * emits clicked. A press in the rightmost 20 pixels opens a child QMenu with one action, which
 * emits the admin or non-admin request depending on setElevated. setMenuEnabled(false) makes the
 * arrow zone inert, and setEnabled(false) also stops body clicks. Pixel reads of grab(),
 * adminBadge and elevatedWindowIcon pin the painted colours.
 */
#include "ui/header/ScanButton.h"

#include "tests/app/ShellTestEnv.h"

#include <QMenu>
#include <QSignalSpy>
#include <QTest>

namespace {

// gtest builds a fresh fixture, and with it a fresh button, for each test, so menus and spies
// never carry over.
class ScanButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed 120-pixel width makes the zone edge known: width() - 21 is 99, the last body
        // pixel, and width() - 20 is 100, the first arrow pixel.
        button.resize(120, 24);
        button.show();
    }
    // An open menu is recognised only as a QMenu child of the button; nullptr means none is there.
    QMenu* openMenu() const { return button.findChild<QMenu*>(); }
    void closeMenus() {
        for (QMenu* menu : button.findChildren<QMenu*>())
            menu->close();
        // Flushing deferred deletes lets any menu scheduled for deleteLater go away now, so a
        // later findChild cannot pick up a stale menu.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ScanButton button{QStringLiteral("Scan")};
};

}  // namespace

TEST_F(ScanButtonTest, BodyClickAndArrowZoneAreTwentyPixelsApart) {
    QSignalSpy clicked(&button, &ScanButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(button.width() - 21, 12));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(openMenu(), nullptr);

    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(button.width() - 20, 12));
    EXPECT_EQ(clicked.count(), 1) << "the release after an arrow press is swallowed";
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Scan as Admin"));
    EXPECT_FALSE(menu->actions()[0]->icon().isNull());
    EXPECT_GE(menu->minimumWidth(), button.width());

    QSignalSpy admin(&button, &ScanButton::scanAsAdminRequested);
    menu->actions()[0]->trigger();
    EXPECT_EQ(admin.count(), 1);
    closeMenus();
}

TEST_F(ScanButtonTest, DuringAJobTheArrowOpensNothingAndCancelsNothing) {
    button.setMenuEnabled(false);
    QSignalSpy clicked(&button, &ScanButton::clicked);
    // Press and release are sent apart so isDown() can be checked between them; x = 115 lies
    // inside the arrow zone.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(button.width() - 5, 12));
    EXPECT_FALSE(button.isDown());
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(button.width() - 5, 12));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(openMenu(), nullptr);
    // The next body click works normally.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 12));
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(ScanButtonTest, ElevatedButtonOffersTheNonAdminScanAndDisabledOneNothing) {
    button.setElevated(true);
    EXPECT_EQ(button.toolTip(), QStringLiteral("Running as Administrator"));
    // x = 119, the very last pixel, still belongs to the arrow zone.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(button.width() - 1, 12));
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Scan as Non-Admin"));
    EXPECT_TRUE(menu->actions()[0]->icon().isNull());
    QSignalSpy nonAdmin(&button, &ScanButton::scanAsNonAdminRequested);
    menu->actions()[0]->trigger();
    EXPECT_EQ(nonAdmin.count(), 1);
    closeMenus();

    button.setElevated(false);
    EXPECT_TRUE(button.toolTip().isEmpty());
    button.setEnabled(false);
    QSignalSpy clicked(&button, &ScanButton::clicked);
    // Both zones are tried while disabled: the arrow at x = 115, then the body at x = 5.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(button.width() - 5, 12));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, 12));
    EXPECT_EQ(openMenu(), nullptr);
    EXPECT_EQ(clicked.count(), 0);
}

TEST_F(ScanButtonTest, PaintsBlueBodyGreyWhenDisabledAndTheBadgeWhenElevated) {
    // grab() renders again on each call, so the colour follows the enabled state set just before.
    const auto colourAt = [&](int x, int y) { return button.grab().toImage().pixelColor(x, y); };
    EXPECT_EQ(colourAt(4, 4), QColor(0x00, 0x6f, 0xff));
    button.setEnabled(false);
    EXPECT_EQ(colourAt(4, 4), QColor(0x8a, 0x8a, 0x8a));

    const QImage badge = ScanButton::adminBadge(16).toImage();
    EXPECT_EQ(badge.pixelColor(8, 2), QColor(0xff, 0x95, 0x00));       // shield
    EXPECT_EQ(badge.pixelColor(8, 9), QColor(Qt::white));              // padlock body
    EXPECT_EQ(badge.pixelColor(0, 15).alpha(), 0);                     // outside the shield
    // The 128-pixel icon carries a 53-pixel badge in its bottom-right corner.
    const QImage icon = ScanButton::elevatedWindowIcon().pixmap(128, 128).toImage();
    ASSERT_EQ(icon.size(), QSize(128, 128));
    // 128 - 53 = 75, so this reads the pixel at (101, 85), which is (26, 10) inside the badge.
    EXPECT_EQ(icon.pixelColor(128 - 53 + 26, 128 - 53 + 10), QColor(0xff, 0x95, 0x00));
}
