/*
 * Tests the secret store against a real, unlocked gnome-keyring on a private D-Bus: case-blind
 * lookup, replacing rather than duplicating a login, reading secrets other programs wrote,
 * removing one share or all of the program's items, the tweaks dialog's forget hook, an absent
 * service, and a locked keyring. The fixture starts the bus on the first suite setup and points
 * the session bus address at it. Each test then begins with the program's items removed, and a
 * global environment drops the bus after the last test.
 */
#include "ui/smb/SecretStore.h"

#include "app/AppSettings.h"
#include "ui/dialogs/TweaksDialog.h"

#include "tests/app/ShellTestEnv.h"
#include "tests/ui/smb/PrivateSessionBus.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>

#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");

// One bus with a real, unlocked gnome-keyring for the whole program: the session bus
// connection of a process is made once, from DBUS_SESSION_BUS_ADDRESS. The bus is started on
// first use and stopped before the application object goes.
class SecretStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The exchange returns the old flag, so only the first suite setup tries; a bus that
        // failed then stays null and is not retried.
        static bool tried = false;
        if (std::exchange(tried, true))
            return;
        // Without any one of the three tools, s_bus stays null and every test ends at its SetUp
        // assertion.
        if (!hmtest::haveTool("dbus-daemon") || !hmtest::haveTool("gnome-keyring-daemon") ||
            !hmtest::haveTool("secret-tool"))
            return;
        s_bus = std::make_unique<bustest::PrivateSessionBus>();
        // An empty address or a keyring that will not start both count as no keyring.
        if (s_bus->address().isEmpty() || !s_bus->startKeyring()) {
            s_bus.reset();
            return;
        }
        // Set here, before any test's store opens the session bus, so that connection goes to the
        // private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", s_bus->address().constData(), 1);
    }
    void SetUp() override {
        HM_ASSERT_KEYRING(s_bus);
        // Clears what earlier tests stored; the removal test shows that other applications' items
        // survive this.
        SecretStore cleaner(kService);
        cleaner.removeAll();
    }

    // Runs secret-tool against the private keyring; returns what it printed (it lists the
    // attributes on standard error).
    static QString secretTool(const QStringList& arguments, const QByteArray& input = {}) {
        QProcess tool;
        QProcessEnvironment env = s_bus->environment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        tool.setProcessEnvironment(env);
        // Merged so that the attributes, printed on standard error, are read by
        // readAllStandardOutput below.
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("secret-tool"), arguments);
        tool.write(input);
        // Closing the write channel ends secret-tool's standard input; without it a store could
        // wait for more of the secret.
        tool.closeWriteChannel();
        tool.waitForBytesWritten(3000);
        // Bounded waits: a stuck tool yields whatever it printed so far instead of hanging the
        // test.
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    static std::unique_ptr<bustest::PrivateSessionBus> s_bus;

public:
    // Public so that StopBus, outside the class, can drop the bus.
    static void stopBus() { s_bus.reset(); }
};

std::unique_ptr<bustest::PrivateSessionBus> SecretStoreTest::s_bus;

struct StopBus : ::testing::Environment {
    // Runs once after all tests, so the bus outlives every test that uses it.
    void TearDown() override { SecretStoreTest::stopBus(); }
};
::testing::Environment* const stopBus = ::testing::AddGlobalTestEnvironment(new StopBus);

using Login = std::optional<std::pair<QString, QString>>;

}  // namespace

TEST_F(SecretStoreTest, StoredLoginIsFoundCaseBlindAndReplacedNotDuplicated) {
    SecretStore store(kService);
    ASSERT_TRUE(store.available());
    EXPECT_EQ(store.lookup("NAS", "Media"), Login());
    ASSERT_TRUE(store.store("NAS", "Media", "Alice", "pw 1"));
    EXPECT_EQ(store.lookup("nas", "MEDIA"), Login({"Alice", "pw 1"}));
    EXPECT_EQ(store.lookup("nas", "other"), Login());

    ASSERT_TRUE(store.store("nAs", "MEDIA", QString::fromUtf8("Jörg"), QString::fromUtf8("line\nfeed ünï")));
    EXPECT_EQ(store.lookup("NAS", "Media"), Login({QString::fromUtf8("Jörg"), QString::fromUtf8("line\nfeed ünï")}));
    // One label after two stores shows the second replaced the first. The label keeps the case of
    // the latest store, while server and share are stored lower-case.
    const QString listed = secretTool({"search", "--all", "application", "Hollowmere"});
    EXPECT_EQ(listed.count(QStringLiteral("label = ")), 1) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QString::fromUtf8("label = Hollowmere: Jörg@nAs/MEDIA"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains("attribute.server = nas") && listed.contains("attribute.share = media"))
        << listed.toStdString();

    // A second store object (as the window makes for forgetting) sees the same item.
    SecretStore other(kService);
    EXPECT_EQ(other.lookup("Nas", "MeDia"), Login({QString::fromUtf8("Jörg"), QString::fromUtf8("line\nfeed ünï")}));
}

TEST_F(SecretStoreTest, SecretsWithoutAUserBeforeTheLineFeedGiveNoLogin) {
    struct Case {
        const char* share;
        QByteArray secret;
        Login expected;
    };
    // The user ends at the first line feed and the password is the rest, e.g. "user\npass\nmore"
    // gives "user" and "pass\nmore". No line feed, or an empty user, gives no login.
    const Case cases[] = {
        {"nolinefeed", "justapassword", Login()},
        {"leadinglf", "\nsecret", Login()},
        {"emptypw", "user\n", Login({"user", ""})},
        {"twolf", "user\npass\nmore", Login({"user", "pass\nmore"})},
    };
    SecretStore store(kService);
    for (const Case& c : cases) {
        // Written by another program with our attributes; secret-tool stores stdin as it is.
        secretTool({"store", "--label=foreign", "application", "Hollowmere", "server", "srv", "share", c.share},
                   c.secret);
        EXPECT_EQ(store.lookup("srv", c.share), c.expected) << c.share;
    }
}

TEST_F(SecretStoreTest, RemoveTakesOneShareAndRemoveAllEveryShareOfTheProgramOnly) {
    SecretStore store(kService);
    ASSERT_TRUE(store.store("nas", "a", "u1", "p1"));
    ASSERT_TRUE(store.store("nas", "b", "u2", "p2"));
    ASSERT_TRUE(store.store("files", "a", "u3", "p3"));
    // Same server and share, but another application, so it must survive removeAll.
    secretTool({"store", "--label=other program", "application", "Other", "server", "nas", "share", "a"}, "keep-me");

    EXPECT_TRUE(store.remove("NAS", "B"));
    EXPECT_EQ(store.lookup("nas", "b"), Login());
    EXPECT_EQ(store.lookup("nas", "a"), Login({"u1", "p1"}));
    // Removing a share with no item still reports success.
    EXPECT_TRUE(store.remove("nas", "b")) << "nothing left to delete is no failure";

    // Only nas/a and files/a are left after nas/b went, so 2 items are deleted; the other
    // program's item is not counted.
    EXPECT_EQ(store.removeAll(), 2);
    EXPECT_EQ(store.lookup("nas", "a"), Login());
    EXPECT_EQ(store.lookup("files", "a"), Login());
    EXPECT_EQ(secretTool({"lookup", "application", "Other", "server", "nas", "share", "a"}), "keep-me");
    EXPECT_EQ(store.removeAll(), 0);
}

TEST_F(SecretStoreTest, ForgettingFromTheTweaksDialogDeletesTheSavedLogins) {
    SecretStore store(kService);
    ASSERT_TRUE(store.store("nas", "a", "u1", "p1"));
    ASSERT_TRUE(store.store("files", "b", "u2", "p2"));
    AppSettings::instance()->setValue("smbUseMountServers", QStringList{"nas"});
    // The hook empties the keyring items and the list of servers read through their mount.
    TweaksDialog::forgetSmbLoginsHook()();
    EXPECT_EQ(store.lookup("nas", "a"), Login());
    EXPECT_EQ(store.lookup("files", "b"), Login());
    EXPECT_TRUE(AppSettings::instance()->settings()->value("smbUseMountServers").toStringList().isEmpty());
}

TEST_F(SecretStoreTest, AbsentServiceFailsPromptlyAndForGood) {
    const QString absent = QStringLiteral("org.freedesktop.secrets.hm_absent");
    SecretStore store(absent);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(store.available());
    EXPECT_EQ(store.lookup("nas", "a"), Login());
    EXPECT_FALSE(store.store("nas", "a", "u", "p"));
    EXPECT_FALSE(store.remove("nas", "a"));
    EXPECT_EQ(store.removeAll(), 0);
    // Every failing call together stays under a second, so nothing waits for a D-Bus timeout.
    EXPECT_LT(clock.elapsed(), 1000);

    // The name appearing later does not revive a store that failed once.
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerService(absent));
    // Failure is kept: the name appearing later does not make the store available again.
    EXPECT_FALSE(store.available());
    bus.unregisterService(absent);
}

TEST_F(SecretStoreTest, LockedKeyringWhoseUnlockPromptIsNotAnsweredHidesItsItems) {
    SecretStore store(kService);
    ASSERT_TRUE(store.store("nas", "locked", "u", "p"));
    QDBusMessage lock = QDBusMessage::createMethodCall(kService, "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
    ASSERT_EQ(QDBusConnection::sessionBus().call(lock, QDBus::Block, 8000).type(), QDBusMessage::ReplyMessage);

    // No prompter can be shown on this bus, so the unlock prompt ends dismissed.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(store.lookup("nas", "locked"), Login());
    EXPECT_FALSE(store.store("nas", "other", "u", "p"));
    // The dismissed unlock prompt ends both calls well before a hang would.
    EXPECT_LT(clock.elapsed(), 20000);
    ASSERT_TRUE(s_bus->startKeyring()) << "restarting unlocks the keyring for the other tests";
    // After the restart, the item stored before the lock is readable again.
    EXPECT_EQ(SecretStore(kService).lookup("nas", "locked"), Login({"u", "p"}));
}
