/*
 * Tests for settings keys that carry a screen-shape suffix of the form "@WIDTHxHEIGHT@RATIO",
 * taken from the primary screen unless ZRT_SCREEN_SHAPE names one. loadShapedValue reads the
 * suffixed key, but falls back to the plain key only for the first shape ever seen, which it
 * records under "layoutFirstShape". saveShapedValue writes the suffixed key and emits
 * AppSettings::changed only when the value differs. Each test starts from an empty store with
 * saving on, and unsets the environment override afterwards.
 */
#include "app/LayoutKeys.h"

#include "app/AppSettings.h"

#include "tests/app/ShellTestEnv.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>

using namespace shelltest;

namespace {

class LayoutKeys : public ::testing::Test {
protected:
    // Clearing removes any "layoutFirstShape" record left by an earlier test, which would
    // otherwise decide whether a plain value is adopted.
    void SetUp() override {
        store()->clear();
        AppSettings::instance()->setSaveEnabled(true);
    }
    // Unset so later tests see the real screen's suffix again.
    void TearDown() override {
        unsetenv("ZRT_SCREEN_SHAPE");
        AppSettings::instance()->setSaveEnabled(true);
    }
    static QSettings* store() { return AppSettings::instance()->settings(); }
    static void onScreen(const char* suffix) { setenv("ZRT_SCREEN_SHAPE", suffix, 1); }
};

}  // namespace

TEST_F(LayoutKeys, SuffixFromThePrimaryScreenOrTheEnvironment) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Checked only at ratio 1, where the expected text needs no assumption about how a fractional
    // ratio is printed; for example, 1920 by 1080 gives "@1920x1080@1".
    if (screen->devicePixelRatio() == 1.0) {
        EXPECT_EQ(screenShapeSuffix(),
                  QStringLiteral("@%1x%2@1").arg(screen->size().width()).arg(screen->size().height()));
    }
    EXPECT_EQ(shapedKey("mainSplit"), QByteArray("mainSplit") + screenShapeSuffix().toUtf8());

    // The environment value replaces the screen's suffix as it is, with no parsing.
    onScreen("@1x1@7");
    EXPECT_EQ(screenShapeSuffix(), QStringLiteral("@1x1@7"));
    EXPECT_EQ(shapedKey("windowGeometry"), QByteArray("windowGeometry@1x1@7"));
}

TEST_F(LayoutKeys, PlainValueIsAdoptedByTheFirstShapeOnly) {
    // The first load under a new shape finds no suffixed key, adopts the plain "old" value and
    // records this shape as the first.
    store()->setValue("windowGeometry", QByteArray("old"));
    onScreen("@1920x1080@1");
    EXPECT_EQ(loadShapedValue("windowGeometry", "default").toByteArray(), QByteArray("old"));
    EXPECT_EQ(store()->value("layoutFirstShape").toString(), QStringLiteral("@1920x1080@1"));

    // A second shape finds "layoutFirstShape" already set, so it gets the default rather than the
    // plain value.
    onScreen("@2560x1440@1.5");
    EXPECT_EQ(loadShapedValue("windowGeometry", "default").toString(), QStringLiteral("default"));
    saveShapedValue("windowGeometry", QByteArray("wide"));
    EXPECT_EQ(loadShapedValue("windowGeometry", "default").toByteArray(), QByteArray("wide"));
    EXPECT_EQ(store()->value("windowGeometry@2560x1440@1.5").toByteArray(), QByteArray("wide"));

    // Returning to the first shape still yields the plain value, which the earlier adoption left
    // in place under the unsuffixed key.
    onScreen("@1920x1080@1");
    EXPECT_EQ(loadShapedValue("windowGeometry", "default").toByteArray(), QByteArray("old"));
    EXPECT_EQ(store()->value("windowGeometry").toByteArray(), QByteArray("old"));
    EXPECT_EQ(loadShapedValue("mainSplit", 42).toInt(), 42);
}

TEST_F(LayoutKeys, NoRecordWhileSavingIsOffAndNoSignalForEqualSaves) {
    store()->setValue("mainSplit", QByteArray("plain"));
    // With saving off the plain value is still read, but the first shape is not recorded.
    AppSettings::instance()->setSaveEnabled(false);
    onScreen("@800x600@1");
    EXPECT_EQ(loadShapedValue("mainSplit", QVariant()).toByteArray(), QByteArray("plain"));
    EXPECT_FALSE(store()->contains("layoutFirstShape"));
    AppSettings::instance()->setSaveEnabled(true);

    QSignalSpy spy(AppSettings::instance(), &AppSettings::changed);
    saveShapedValue("mainSplit", QByteArray("s"));
    // The second, equal save must not emit, so exactly one signal carries the full suffixed key.
    saveShapedValue("mainSplit", QByteArray("s"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("mainSplit@800x600@1"));
}
