// The About tab and what the window says about updates: the page's texts and its two text
// viewers, and a manual update check against a local version server (newer version in the
// banner, no update, failure), the banner's buttons and the donation page.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "tests/app/VersionServer.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>

#include "app/UpdateChecker.h"
#include "app/VersionInfo.h"
#include "ui/dialogs/LicenseInfoDialog.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/mainwindow/PageTabs.h"
#include "ui/mainwindow/UpdateBanner.h"

using windowtest::BoxAnswerer;
using windowtest::waitUntil;

namespace {

// Only the first menu-bar entry is searched, with an exact text match; nullptr means no such
// action there.
QAction* fileAction(MainWindow& window, const QString& text) {
    for (QAction* action : window.menuBar()->actions().first()->menu()->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// The title and the text of the next text viewer, closed again.
QStringList viewerShownBy(QPushButton* button) {
    QStringList seen;
    // The timer is armed before the click because the click blocks in the dialog's own modal loop;
    // the lambda fires inside that loop 50 ms later. Because of this, seen is already filled when
    // click() returns.
    QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<LicenseInfoDialog*>(QApplication::activeModalWidget());
        // If anything other than a LicenseInfoDialog is modal, nothing is recorded and the caller
        // gets an empty list.
        if (!dialog)
            return;
        seen << dialog->windowTitle();
        // Both plain-text and rich-text editors are read, so either kind of viewer shows up. The
        // title is always first, and the texts follow in search order.
        for (QPlainTextEdit* edit : dialog->findChildren<QPlainTextEdit*>())
            seen << edit->toPlainText();
        for (QTextEdit* edit : dialog->findChildren<QTextEdit*>())
            seen << edit->toPlainText();
        // Rejecting ends the modal loop, which lets click() and this function return.
        dialog->reject();
    });
    button->click();
    return seen;
}

class MainWindowAbout : public ::testing::Test {
protected:
    // Settings are cleared and saving is turned off, so the toggle test starts from defaults and
    // writes nothing to disk. Update checks go to the local server, and opened URLs are recorded
    // instead of launched.
    void SetUp() override {
        windowtest::clearSettings();
        AppSettings::instance()->setSaveEnabled(false);
        setMakerServer(m_server.base());
        UpdateChecker::instance()->clear();
        m_window.openUrlHook = [this](const QUrl& url) { opened << url.toString(); };
    }
    // Clearing the checker again keeps one test's result from reaching the next.
    void TearDown() override { UpdateChecker::instance()->clear(); }

    // Declared before m_window, the server is built first and destroyed last, so it outlives the
    // window.
    shelltest::VersionServer m_server;
    MainWindow m_window;
    QStringList opened;
};

TEST_F(MainWindowAbout, PageShowsVersionsAndOpensBothTexts) {
    PageTabs* tabs = m_window.tabs();
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(2), "About");
    QWidget* page = tabs->widget(2);
    QStringList labels;
    // Only names that resolve to a QLabel are collected, so three expected texts means one of the
    // four names is not a label.
    for (int i = 1; i <= 4; ++i) {
        if (auto* label = page->findChild<QLabel*>(QStringLiteral("about_%1").arg(i)))
            labels << label->text();
    }
    // Item 0 is the icon, item 4 the licence button.
    EXPECT_EQ(labels, QStringList({"Hollowmere v" + appVersion(), "Version Date: " + versionDateText(),
                                   "Corresponds to Sorvale " + referenceEditionVersion() + " functionality"}));
    auto* note = page->findChild<QLabel*>("about_5");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), "Hollowmere uses Qt under the GNU Lesser General Public License. Its SMB helper links "
                            "Samba's libsmbclient and is therefore under the GNU General Public License, version 3 "
                            "or later.");
    EXPECT_EQ(note->foregroundRole(), QPalette::PlaceholderText);
    auto* title = page->findChild<QLabel*>("about_1");
    EXPECT_EQ(title->foregroundRole(), QPalette::WindowText);
    EXPECT_TRUE(title->font().bold());
    // The title must be bold and more than one and a half times the point size of the note.
    EXPECT_GT(title->font().pointSizeF(), note->font().pointSizeF() * 1.5);
    const QList<QLabel*> all = page->findChildren<QLabel*>();
    ASSERT_FALSE(all.isEmpty());
    // The first label found is expected to hold the 56×56 icon.
    EXPECT_FALSE(all.first()->pixmap().isNull());
    EXPECT_EQ(all.first()->pixmap().size(), QSize(56, 56));

    const QStringList license = viewerShownBy(page->findChild<QPushButton*>("viewLicenseButton"));
    // At least a title and one text, whichever editor kind shows it.
    ASSERT_GE(license.size(), 2);
    EXPECT_TRUE(license.contains(readLicenseText()));
    const QStringList notices = viewerShownBy(page->findChild<QPushButton*>("thirdPartyNoticesButton"));
    ASSERT_GE(notices.size(), 2);
    EXPECT_EQ(notices.first(), "Third-Party Notices");
    EXPECT_TRUE(notices.contains(readThirdPartyNotices()));
    EXPECT_NE(license.first(), notices.first());
}

TEST_F(MainWindowAbout, ManualUpdateCheckFillsTheBannerOrSaysWhy) {
    UpdateBanner* banner = m_window.updateBanner();
    EXPECT_TRUE(banner->isHidden());
    EXPECT_TRUE(banner->viewButton()->isHidden());
    QAction* check = fileAction(m_window, "Check for Updates Now");
    ASSERT_TRUE(check);

    // 99.5 is newer than the running version, so the banner appears. The check is asynchronous,
    // hence the wait of up to 60 s.
    m_server.reply(200, "VERSION=99.5\nINFOURL=https://example.org/new\n");
    check->trigger();
    ASSERT_TRUE(waitUntil([&] { return !banner->isHidden(); }, 60000));
    EXPECT_FALSE(banner->viewButton()->isHidden());
    EXPECT_EQ(banner->messageLabel()->text(),
              "An update is available (v99.5). Click on the \"View Update\" button to learn more.");
    banner->viewButton()->click();
    EXPECT_EQ(opened, QStringList{"https://example.org/new"});
    banner->dismissButton()->click();
    EXPECT_TRUE(banner->isHidden());

    // An older version gives a "No update found." box instead of the banner. Each scoped
    // BoxAnswerer presses OK and records the text, then goes away before the next case.
    m_server.reply(200, "VERSION=0.1\nINFOURL=https://example.org/old\n");
    {
        BoxAnswerer ok(QStringLiteral("OK"));
        check->trigger();
        ASSERT_TRUE(waitUntil([&] { return !ok.text.isEmpty(); }, 60000));
        EXPECT_EQ(ok.text, "No update found.");
    }
    // A 500 reply yields the error prefix followed by a non-empty reason.
    m_server.reply(500, "broken");
    {
        BoxAnswerer ok(QStringLiteral("OK"));
        check->trigger();
        ASSERT_TRUE(waitUntil([&] { return !ok.text.isEmpty(); }, 60000));
        EXPECT_TRUE(ok.text.startsWith("Error checking for updates: ")) << ok.text.toStdString();
        EXPECT_GT(ok.text.size(), QString("Error checking for updates: ").size());
    }
    // Neither the no-update case nor the failure reopened the dismissed banner.
    EXPECT_TRUE(banner->isHidden());

    // The header's donation signal ends in the same open-URL hook.
    emit m_window.header()->donateRequested();
    EXPECT_EQ(opened.last(), donatePageUrl().toString());
}

TEST_F(MainWindowAbout, UpdateToggleWritesItsSetting) {
    QAction* toggle = nullptr;
    // Unlike fileAction, every menu is searched, and the last match wins.
    for (QAction* menu : m_window.menuBar()->actions())
        for (QAction* action : menu->menu()->actions())
            if (action->text() == "Check for updates")
                toggle = action;
    ASSERT_TRUE(toggle);
    // It is checked because the settings were cleared and the default is enabled.
    EXPECT_TRUE(toggle->isChecked());
    toggle->trigger();
    EXPECT_FALSE(UpdateChecker::instance()->isEnabled());
    // Writing the setting directly re-checks the action, so the menu follows the setting and not
    // just its own clicks.
    AppSettings::instance()->setValue("checkForUpdatesEnabled", true);
    EXPECT_TRUE(toggle->isChecked());
}

}  // namespace
