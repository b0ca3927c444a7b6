/*
 * Tests the display formatting helpers: formatSize, which reads displayMode, unitBase and
 * decimalPlaces from AppSettings on every call, the locale-driven formatNumber, formatPercent,
 * formatDecimal and formatDateTime, and formatBinarySize and translateCoreMessage. SetUp removes
 * the three size settings so each test starts from automatic units, base 1024 and one decimal
 * place. TearDown restores US English as the default QLocale, which tests that call
 * QLocale::setDefault rely on to leave the next test unaffected.
 */
#include "app/ValueFormat.h"

#include "app/AppSettings.h"
#include "app/StringsTranslator.h"

#include "tests/app/ShellTestEnv.h"

#include <limits>

using namespace shelltest;

namespace {

class ValueFormat : public ::testing::Test {
protected:
    // Only the keys formatSize reads are removed; other stored settings stay.
    void SetUp() override {
        store()->remove("displayMode");
        store()->remove("unitBase");
        store()->remove("decimalPlaces");
    }
    // Tests assume US English on entry, so whatever locale a test set last has to be undone.
    void TearDown() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    static QSettings* store() { return AppSettings::instance()->settings(); }
    static void set(const char* key, const QVariant& value) { store()->setValue(key, value); }
};

}  // namespace

TEST_F(ValueFormat, AutomaticUnitsByBase) {
    // Below 1024 bytes the count is printed whole with a B unit; above, the largest reached unit
    // up to TB is used, separated by a no-break space.
    EXPECT_EQ(formatSize(0), QStringLiteral("0\u00A0B"));
    EXPECT_EQ(formatSize(1023), QStringLiteral("1023\u00A0B"));
    EXPECT_EQ(formatSize(1024), QStringLiteral("1.0\u00A0KB"));
    // 1048575 is one byte short of 1 MB, so KB is chosen; 1048575 / 1024 = 1023.999…, which rounds
    // to 1,024.0.
    EXPECT_EQ(formatSize(1048575), QStringLiteral("1,024.0\u00A0KB"));  // unit chosen before rounding
    EXPECT_EQ(formatSize(1048576), QStringLiteral("1.0\u00A0MB"));
    EXPECT_EQ(formatSize(1536ull << 30), QStringLiteral("1.5\u00A0TB"));
    // The largest 64-bit value is 2^64 / 2^40 = 16,777,216 TB, since no unit above TB exists.
    EXPECT_EQ(formatSize(std::numeric_limits<uint64_t>::max()), QStringLiteral("16,777,216.0\u00A0TB"));

    set("unitBase", 1000);
    set("decimalPlaces", 0);
    // With base 1000 and no decimals, 1500000 is 1.5 MB, rounded to 2, and 2.5e15 bytes is 2,500
    // TB.
    EXPECT_EQ(formatSize(999), QStringLiteral("999\u00A0B"));
    EXPECT_EQ(formatSize(1000), QStringLiteral("1\u00A0KB"));
    EXPECT_EQ(formatSize(1500000), QStringLiteral("2\u00A0MB"));
    EXPECT_EQ(formatSize(2500000000000000ull), QStringLiteral("2,500\u00A0TB"));

    // Any stored base other than 1000, whether 1024, zero, another number, or text even if it
    // starts with digits, falls back to 1024, under which 1000 bytes stay below a kilobyte.
    for (const QVariant& base : {QVariant(1024), QVariant(0), QVariant(2048), QVariant("text"), QVariant("1000x")}) {
        set("unitBase", base);
        EXPECT_EQ(formatSize(1000), QStringLiteral("1000\u00A0B")) << base.toString().toStdString();
    }
}

TEST_F(ValueFormat, FixedModesDecimalsAndBadSettings) {
    set("displayMode", 1);
    // Mode 1 prints the grouped byte count with no unit.
    EXPECT_EQ(formatSize(1234567), QStringLiteral("1,234,567"));
    set("displayMode", 3);
    // Modes 2, 3 and 4 fix the unit to KB, MB and GB; 5 GiB in MB is 5 × 1024 = 5,120.0.
    EXPECT_EQ(formatSize(0), QStringLiteral("0.0\u00A0MB"));
    EXPECT_EQ(formatSize(5ull << 30), QStringLiteral("5,120.0\u00A0MB"));
    set("displayMode", 9);
    EXPECT_EQ(formatSize(1ull << 40), QStringLiteral("1.0\u00A0TB"));
    set("displayMode", 4);
    // A fixed unit never switches down: 1024 bytes in GB rounds to 0.0.
    EXPECT_EQ(formatSize(1024), QStringLiteral("0.0\u00A0GB"));
    set("displayMode", -3);
    EXPECT_EQ(formatSize(2048), QStringLiteral("2.0\u00A0KB"));

    set("displayMode", 2);
    set("decimalPlaces", 7);
    // Seven decimals are capped at four, and -1 acts as zero, so 1.5 KB rounds to 2.
    EXPECT_EQ(formatSize(1536), QStringLiteral("1.5000\u00A0KB"));
    set("decimalPlaces", -1);
    EXPECT_EQ(formatSize(1536), QStringLiteral("2\u00A0KB"));

    // Stored values of the wrong type read as the defaults.
    set("decimalPlaces", "many");
    set("displayMode", "bytes");
    // A string or list stored where a number is expected reads as automatic units with one
    // decimal.
    EXPECT_EQ(formatSize(1536), QStringLiteral("1.5\u00A0KB"));
    set("displayMode", QVariant(QStringList{"1", "2"}));
    EXPECT_EQ(formatSize(1536), QStringLiteral("1.5\u00A0KB"));
}

// Sizes, counts, percentages and seconds all in one locale's notation.
TEST_F(ValueFormat, LocaleNotation) {
    struct Case {
        QLocale locale;
        const char* size;     // 1,048,575 bytes (Polish groups only five digits or more)
        const char* count;    // 12,345,678
        const char* percent;  // 75.4
        const char* seconds;  // 0.02
    };
    // French groups with U+202F, Polish with U+00A0; all four put the percent sign right after the
    // number.
    const Case cases[] = {
        {QLocale(QLocale::German, QLocale::Germany), "1.024,0\u00A0KB", "12.345.678", "75,4%", "0,02"},
        {QLocale(QLocale::French, QLocale::France), "1\u202F024,0\u00A0KB", "12\u202F345\u202F678", "75,4%", "0,02"},
        {QLocale(QLocale::Polish, QLocale::Poland), "1024,0\u00A0KB", "12\u00A0345\u00A0678", "75,4%", "0,02"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "1,024.0\u00A0KB", "12,345,678", "75.4%", "0.02"},
    };
    for (const Case& c : cases) {
        QLocale::setDefault(c.locale);
        SCOPED_TRACE(c.locale.name().toStdString());
        // Plain byte counts are never grouped, even under German rules.
        EXPECT_EQ(formatSize(1023), QStringLiteral("1023\u00A0B"));
        EXPECT_EQ(formatSize(1048575), QString::fromUtf8(c.size));
        EXPECT_EQ(formatNumber(12345678), QString::fromUtf8(c.count));
        // 75.44 is shown with one decimal as 75.4, and 0.0199 rounded to two places gives 0.02.
        EXPECT_EQ(formatPercent(75.44), QString::fromUtf8(c.percent));
        EXPECT_EQ(formatDecimal(0.0199, 2), QString::fromUtf8(c.seconds));
    }
    // After the loop the default is US English from the last case; the maximum 64-bit count prints
    // every digit exactly, so it is not passed through a double.
    EXPECT_EQ(formatNumber(0), QStringLiteral("0"));
    EXPECT_EQ(formatNumber(std::numeric_limits<uint64_t>::max()), QStringLiteral("18,446,744,073,709,551,615"));
}

TEST_F(ValueFormat, DatesAlwaysHaveFourDigitYears) {
    const int64_t t = 1767193440;  // 2025-12-31 15:04 UTC
    // Some locale data puts U+202F before PM; replacing it lets either form match, and the
    // expected times equal the UTC times in the comment.
    EXPECT_EQ(formatDateTime(t).replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("12/31/2025, 3:04 PM"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(formatDateTime(t), QStringLiteral("31.12.2025, 15:04"));
    QLocale::setDefault(QLocale(QLocale::Swedish, QLocale::Sweden));
    // The Swedish short date is already year-first, so it too shows four year digits.
    EXPECT_EQ(formatDateTime(t), QStringLiteral("2025-12-31, 15:04"));
    EXPECT_TRUE(formatDateTime(0).startsWith(QLatin1String("1970-01-01")));
}

TEST_F(ValueFormat, BinarySizesAndCoreMessages) {
    // formatBinarySize ignores the settings: zero is a bare "0", bytes use the word Bytes, and
    // larger values use two decimals up to TB, so 5 × 2^50 is 5120.00 TB with no grouping.
    EXPECT_EQ(formatBinarySize(0), QStringLiteral("0"));
    EXPECT_EQ(formatBinarySize(512), QStringLiteral("512 Bytes"));
    EXPECT_EQ(formatBinarySize(1536), QStringLiteral("1.50 KB"));
    EXPECT_EQ(formatBinarySize(3ull << 40), QStringLiteral("3.00 TB"));
    EXPECT_EQ(formatBinarySize(5ull << 50), QStringLiteral("5120.00 TB"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The German locale changes nothing here: the point stays '.' and there is no grouping.
    EXPECT_EQ(formatBinarySize(1048576 + 524288), QStringLiteral("1.50 MB"));

    // With no translator installed the text returns unchanged, including a trailing blank, and
    // UTF-8 input is decoded correctly.
    EXPECT_EQ(translateCoreMessage("Couldn't read the file."), QStringLiteral("Couldn't read the file."));
    EXPECT_EQ(translateCoreMessage("Couldn't read the file. "), QStringLiteral("Couldn't read the file. "));
    EXPECT_EQ(translateCoreMessage("Couldn't open \xc3\xa9t\xc3\xa9.csv"), QStringLiteral("Couldn't open été.csv"));
    // A fixed text followed by its cause: the text translated, the cause kept.
    localization::StringsTranslator german;
    // parse returns the number of entries it read, exactly one here.
    ASSERT_EQ(german.parse(QStringLiteral("\"Couldn't write the file.\" = \"Schreiben fehlgeschlagen.\";")), 1);
    QCoreApplication::installTranslator(&german);
    // Only the text before the newline is looked up; the cause after it is kept verbatim.
    EXPECT_EQ(translateCoreMessage("Couldn't write the file.\nNo space left on device"),
              QStringLiteral("Schreiben fehlgeschlagen.\nNo space left on device"));
    // Without the final period the text has no entry, so it is returned as given.
    EXPECT_EQ(translateCoreMessage("Couldn't write the file"), QStringLiteral("Couldn't write the file"));
    // Removed so later tests translate nothing.
    QCoreApplication::removeTranslator(&german);
}
