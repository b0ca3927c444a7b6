#include "tests/app/ShellTestEnv.h"

#include <filesystem>

// Tests of the programs that keep settings, each run alone as ctest runs it, leave their
// temporary folder empty: the settings are written once more when a program ends.
TEST(ShellTestEnv, ATestRunAloneLeavesNoFolderBehind) {
    for (const std::string test : {"ValueFormatTest ValueFormat.AutomaticUnitsByBase",
                                   "LayoutKeysTest LayoutKeys.PlainValueIsAdoptedByTheFirstShapeOnly",
                                   "AppSettingsTest AppSettingsStore.WritesAndSignalsOnlyRealChanges",
                                   "AppSettingsTest AppSettingsElevated.SeesTheUsersSettingsAndHandsChangesBack",
                                   "AdminOverridesTest AdminOverrides.ApplyWritesAndAnnouncesEveryKeyEvenWhenUnchanged"}) {
        hmtest::TempDir tmp("hm-alone");
        const std::string program = std::string(std::getenv("HM_BINARY_DIR")) + "/tests/" + test.substr(0, test.find(' '));
        EXPECT_EQ(hmtest::sh("TMPDIR=" + hmtest::shQuote(tmp.path()) + " " + hmtest::shQuote(program) +
                             " --gtest_filter=" + test.substr(test.find(' ') + 1) + " >/dev/null 2>&1"),
                  0)
            << test;
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << test;
    }
}
