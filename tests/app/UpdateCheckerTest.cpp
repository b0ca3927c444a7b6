/*
 * Tests the update check in three layers: parseUpdateReply turning a reply body into an
 * UpdateResult, the URLs built for the maker's server, and the UpdateChecker singleton talking to
 * a local VersionServer. The fixture empties the settings store, points the maker server at the
 * test server and clears the checker, so each test starts with no stored check date and no found
 * version. In check(a, b) the first flag forces a request past the once-a-day rule and the
 * disabled setting, and the second lets failures reach checkFailed. Results arrive asynchronously
 * through the changed, noUpdateFound and checkFailed signals, so tests wait with QTest::qWaitFor
 * on spy counts or on the requests the server recorded.
 */
#include "app/UpdateChecker.h"

#include "app/AppSettings.h"
#include "app/VersionInfo.h"

#include "tests/app/ShellTestEnv.h"
#include "tests/app/VersionServer.h"

#include <QDate>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

using namespace shelltest;
using tessaril::UpdateResult;

namespace {

class UpdateCheck : public ::testing::Test {
protected:
    // Clearing the whole store removes lastUpdateCheckDate and checkForUpdatesEnabled, so the
    // first check in a test sees no stored date; the checker is cleared after the server swap so
    // no version found by an earlier test remains.
    void SetUp() override {
        store()->clear();
        setMakerServer(m_server.base());
        UpdateChecker::instance()->clear();
    }
    // The checker is a singleton, so a version found here would otherwise still be held when the
    // next test starts.
    void TearDown() override { UpdateChecker::instance()->clear(); }
    static QSettings* store() { return AppSettings::instance()->settings(); }
    static QString today() { return QDate::currentDate().toString("yyyy-MM-dd"); }
    // Reads the query of the most recent recorded request; callers wait until at least one request
    // has arrived, because last() needs a non-empty list.
    QUrlQuery lastQuery() const { return QUrlQuery(QUrl(m_server.targets.last())); }

    // Records the target of every request it receives and answers with whatever reply() last set.
    VersionServer m_server;
};

}  // namespace

// Against the running version 1.01, a reply is Newer only with a readable VERSION above it and an
// https INFOURL; every other body, including an empty one, gives NotNewer rather than Failed.
TEST(UpdateCheckReply, ParsesVersionAndHttpsInformationUrl) {
    auto parse = [](const char* body) { return parseUpdateReply(body, "1.01"); };
    UpdateResult r = parse("VERSION=1.02\r\nINFOURL=https://example.org/new\r\n");
    EXPECT_EQ(r.status, UpdateResult::Newer);
    EXPECT_EQ(r.version, QStringLiteral("1.02"));
    EXPECT_EQ(r.infoUrl, QStringLiteral("https://example.org/new"));

    // A newer 1.02 is still refused when its URL has no scheme, plain http, or a script scheme.
    EXPECT_EQ(parse("VERSION=1.02\nINFOURL=example.org/new").status, UpdateResult::NotNewer);
    EXPECT_EQ(parse("VERSION=1.02\nINFOURL=http://example.org/new").status, UpdateResult::NotNewer);
    EXPECT_EQ(parse("VERSION=1.02\nINFOURL=javascript:alert(1)").status, UpdateResult::NotNewer);
    // An equal version is not newer, and neither text nor exponent notation is read as a version
    // number.
    EXPECT_EQ(parse("VERSION=1.01\nINFOURL=https://example.org/").status, UpdateResult::NotNewer);
    EXPECT_EQ(parse("VERSION=abc\nINFOURL=https://example.org/").status, UpdateResult::NotNewer);
    EXPECT_EQ(parse("VERSION=1e9\nINFOURL=https://example.org/").status, UpdateResult::NotNewer);
    // Keys are case-sensitive, and a VERSION without any INFOURL is not enough.
    EXPECT_EQ(parse("version=1.5\nINFOURL=https://example.org/").status, UpdateResult::NotNewer);
    EXPECT_EQ(parse("VERSION=1.02").status, UpdateResult::NotNewer);
    EXPECT_EQ(parse("").status, UpdateResult::NotNewer);
    // Decimal comparison: 1.10 is below 1.9; a later line wins; blanks around numbers are fine.
    EXPECT_EQ(parseUpdateReply("VERSION=1.10\nINFOURL=https://e.org/", "1.9").status, UpdateResult::NotNewer);
    // The second VERSION line overrides 0.5 and keeps its blanks in r.version while comparing as
    // 2.0; "X=Y=Z" is ignored, and INFOURL keeps everything after its first '=', so "a=b"
    // survives.
    r = parse("VERSION=0.5\nVERSION= 2.0 \nX=Y=Z\nINFOURL=https://e.org/a=b");
    EXPECT_EQ(r.status, UpdateResult::Newer);
    EXPECT_EQ(r.version, QStringLiteral(" 2.0 "));
    EXPECT_EQ(r.infoUrl, QStringLiteral("https://e.org/a=b"));
    EXPECT_TRUE(r.errorText.isEmpty());
}

// This test has no fixture, so it checks only that the server address in use is https and that the
// built URLs share its host.
TEST(UpdateCheckReply, AddressesOfTheMakersServer) {
    const QUrl saved = makerServer();
    EXPECT_EQ(saved.scheme(), QStringLiteral("https"));
    const QUrl url = updateInfoUrl("1.01", true);
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.path(), QStringLiteral("/files/hollowmereversion.php"));
    // newinstall=1 appears only when the second argument is true; the version is percent-encoded,
    // so a blank becomes %20 and '&' becomes %26 instead of splitting the query.
    EXPECT_EQ(url.query(), QStringLiteral("ver=1.01&platform=linux&newinstall=1"));
    EXPECT_EQ(updateInfoUrl("1 &2", false).query(QUrl::FullyEncoded), QStringLiteral("ver=1%20%262&platform=linux"));
    // RemoveAuthority drops the host so the expected string does not depend on the server name;
    // the host is compared separately.
    EXPECT_EQ(donatePageUrl().toString(QUrl::RemoveAuthority), QStringLiteral("https:/sorvaledonate.php?platform=linux"));
    EXPECT_EQ(donatePageUrl().host(), saved.host());
}

TEST_F(UpdateCheck, OneRequestPerDayAndNewInstallOnlyOnTheFirst) {
    // The reply's 1.00 is not newer than the running version, so this test ends with
    // noUpdateFound.
    m_server.reply(200, "VERSION=1.00\nINFOURL=https://example.org/\n");
    UpdateChecker* checker = UpdateChecker::instance();
    QSignalSpy none(checker, &UpdateChecker::noUpdateFound);
    QSignalSpy failed(checker, &UpdateChecker::checkFailed);

    // The date is written at once, before any reply, which is why it can be checked synchronously.
    checker->check(false, false);
    EXPECT_EQ(store()->value("lastUpdateCheckDate").toString(), today());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.targets.size() == 1; }, 60000));
    EXPECT_EQ(QUrl(m_server.targets.at(0)).path(), QStringLiteral("/files/hollowmereversion.php"));
    EXPECT_EQ(lastQuery().queryItemValue("ver"), appVersion());
    EXPECT_EQ(lastQuery().queryItemValue("platform"), QStringLiteral("linux"));
    EXPECT_EQ(lastQuery().queryItemValue("newinstall"), QStringLiteral("1"));

    checker->check(false, false);  // same day: nothing sent
    checker->check(false, true);
    // Both non-forced checks, interactive or not, see today's date; the 300 ms pause gives any
    // stray request time to reach the server.
    QTest::qWait(300);
    EXPECT_EQ(m_server.targets.size(), 1);

    // A forced check always sends, without newinstall, and refreshes the date.
    store()->setValue("lastUpdateCheckDate", "2020-01-01");
    // A date is stored now, which is why this request carries no newinstall; the date is rewritten
    // to today before the reply comes.
    checker->check(true, true);
    EXPECT_EQ(store()->value("lastUpdateCheckDate").toString(), today());
    ASSERT_TRUE(QTest::qWaitFor([&] { return none.count() == 1; }, 60000));
    EXPECT_EQ(m_server.targets.size(), 2);
    EXPECT_FALSE(lastQuery().hasQueryItem("newinstall"));
    EXPECT_EQ(failed.count(), 0);
}

TEST_F(UpdateCheck, DisabledAutomaticCheckSendsNothingButTheCommandDoes) {
    // With checks disabled, an automatic check neither sends a request nor writes a date.
    store()->setValue("checkForUpdatesEnabled", false);
    m_server.reply(200, "VERSION=9.5\nINFOURL=https://example.org/v9\n");
    UpdateChecker* checker = UpdateChecker::instance();
    EXPECT_FALSE(checker->isEnabled());
    QSignalSpy changed(checker, &UpdateChecker::changed);
    checker->check(false, false);
    QTest::qWait(300);
    EXPECT_TRUE(m_server.targets.isEmpty());
    EXPECT_FALSE(store()->contains("lastUpdateCheckDate"));

    // A forced check ignores the disabled setting; changed fires once 9.5 is stored, after which
    // newerVersion and infoUrl hold the reply's values.
    checker->check(true, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, 60000));
    EXPECT_EQ(checker->newerVersion(), QStringLiteral("9.5"));
    EXPECT_EQ(checker->infoUrl(), QStringLiteral("https://example.org/v9"));
}

// A not-newer reply after a found one must first drop the held version, emitting changed, and only
// then emit noUpdateFound.
TEST_F(UpdateCheck, NoUpdateAfterAFoundOneClearsTheBannerData) {
    UpdateChecker* checker = UpdateChecker::instance();
    m_server.reply(200, "VERSION=2.0\nINFOURL=https://example.org/v2\n");
    QSignalSpy changed(checker, &UpdateChecker::changed);
    checker->check(true, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, 60000));

    m_server.reply(200, "VERSION=1.01\nINFOURL=https://example.org/\n");
    QStringList order;
    // Declared after order, so it is destroyed first, disconnecting both lambdas before the list
    // they append to goes away.
    QObject context;
    QObject::connect(checker, &UpdateChecker::changed, &context, [&] { order << "changed"; });
    QObject::connect(checker, &UpdateChecker::noUpdateFound, &context, [&] { order << "none"; });
    checker->check(true, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 2; }, 60000));
    EXPECT_EQ(order, (QStringList{"changed", "none"}));
    EXPECT_TRUE(checker->newerVersion().isEmpty());

    checker->clear();  // nothing held: no signal
    // Two changes in all: finding 2.0 and clearing it.
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(UpdateCheck, FailuresReachOnlyInteractiveChecksAndKeepAFoundVersion) {
    UpdateChecker* checker = UpdateChecker::instance();
    m_server.reply(200, "VERSION=3.0\nINFOURL=https://example.org/v3\n");
    QSignalSpy changed(checker, &UpdateChecker::changed);
    checker->check(true, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, 60000));

    // A 500 status is a failure even though its body names a newer 4.0, so that version is never
    // taken.
    m_server.reply(500, "VERSION=4.0\nINFOURL=https://example.org/v4\n");
    QSignalSpy failed(checker, &UpdateChecker::checkFailed);
    checker->check(true, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.targets.size() == 2; }, 60000));
    // The extra 200 ms lets the failed reply be handled before confirming that a non-interactive
    // check stayed silent.
    QTest::qWait(200);
    EXPECT_EQ(failed.count(), 0);

    // The interactive check reports the failure with a non-empty message as the signal's first
    // argument, keeps 3.0 and emits no further changed.
    checker->check(true, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 60000));
    EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
    EXPECT_EQ(checker->newerVersion(), QStringLiteral("3.0"));
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(UpdateCheck, RedirectsOnTheSameSchemeAreFollowed) {
    m_server.reply(200, "VERSION=5.0\nINFOURL=https://example.org/v5\n");
    m_server.redirectTo("/moved/version.txt");
    UpdateResult result;
    bool done = false;
    // The free function takes the version, the newinstall flag and a callback that receives the
    // result.
    tessaril::checkForUpdate("1.01", false, [&](const UpdateResult& r) {
        result = r;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    EXPECT_EQ(result.status, UpdateResult::Newer);
    // The redirect is followed to the second path on the same server; the first target has no
    // newinstall because the flag was false.
    EXPECT_EQ(m_server.targets, (QStringList{"/files/hollowmereversion.php?ver=1.01&platform=linux",
                                             "/moved/version.txt"}));
}

TEST_F(UpdateCheck, TlsHandshakeFailureIsAFailedCheck) {
    // The real TLS backend talking to a plain-HTTP server.
    QUrl https = m_server.base();
    // Changing only the scheme makes the client attempt a TLS handshake with a server that answers
    // in plain HTTP; this must end as Failed with an error text and no version.
    https.setScheme("https");
    setMakerServer(https);
    UpdateResult result;
    bool done = false;
    tessaril::checkForUpdate("1.01", false, [&](const UpdateResult& r) {
        result = r;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    EXPECT_EQ(result.status, UpdateResult::Failed);
    EXPECT_FALSE(result.errorText.isEmpty());
    EXPECT_TRUE(result.version.isEmpty());

    // Nothing listening at all.
    QTcpServer closed;
    // Port 0 lets the system choose a free port; closing the listener at once leaves a port with
    // nothing listening.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    setMakerServer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    done = false;
    tessaril::checkForUpdate("1.01", false, [&](const UpdateResult& r) {
        result = r;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    // A refused connection still calls the callback, with a Failed status.
    EXPECT_EQ(result.status, UpdateResult::Failed);
}
