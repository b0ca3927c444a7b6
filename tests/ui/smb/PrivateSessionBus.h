// A private D-Bus session bus for one test program, started without service activation so
// that a name nobody owns stays absent, and optionally a real, unlocked gnome-keyring serving
// the Secret Service on it. Both daemons are our own children, kept in the foreground, and stop
// with the object, or with the test process when that dies first.
#pragma once

#include "tests/support/ProcessTie.h"
#include "tests/support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bustest {

class PrivateSessionBus {
public:
    PrivateSessionBus() : m_dir("hm-bus") {
        const QString config = QString::fromStdString(m_dir / "bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=" +
                   QByteArray::fromStdString(m_dir / "bus") +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        tie(m_bus, m_busTie);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                    QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                                    QStringLiteral("--print-address=1")});
        // The address comes as soon as the daemon listens; a machine under load may take long.
        if (m_bus.waitForReadyRead(60000))
            m_address = m_bus.readLine().trimmed();
    }
    ~PrivateSessionBus() {
        for (QProcess* p : {&m_keyring, &m_bus}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
        m_keyringTie.reset();
        m_busTie.reset();
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const QByteArray& address() const { return m_address; }
    // The running daemons and the watchers that end them with the test process.
    std::vector<pid_t> processes() const {
        std::vector<pid_t> pids;
        for (const QProcess* p : {&m_bus, &m_keyring})
            if (p->processId() > 0)
                pids.push_back(pid_t(p->processId()));
        for (const auto* tie : {m_busTie.get(), m_keyringTie.get()})
            if (tie && tie->ok())
                pids.push_back(tie->watcher());
        return pids;
    }

    // Starts gnome-keyring with its own home, unlocked, and waits until it owns the name.
    // Called again, it starts the keyring afresh (unlocked again).
    bool startKeyring() {
        if (m_keyring.state() != QProcess::NotRunning) {
            m_keyring.terminate();
            if (!m_keyring.waitForFinished(3000)) {
                m_keyring.kill();
                m_keyring.waitForFinished(3000);
            }
            waitForName(false);
        }
        tie(m_keyring, m_keyringTie);
        QDir().mkpath(QString::fromStdString(m_dir / "home"));
        m_keyring.setProcessEnvironment(environment());
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                         QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted(5000))
            return false;
        m_keyring.write("keyring-pw");
        m_keyring.closeWriteChannel();
        m_keyring.waitForBytesWritten(3000);
        return waitForName(true);
    }

    // Environment for tools run against this bus and keyring.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(m_address));
        env.insert(QStringLiteral("HOME"), QString::fromStdString(m_dir / "home"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.remove(QStringLiteral("DISPLAY"));
        return env;
    }

private:
    // Has `process` tied to this test process from its next start on, by a new tie.
    static void tie(QProcess& process, std::unique_ptr<hmtest::ProcessTie>& made) {
        made = std::make_unique<hmtest::ProcessTie>();
        process.setChildProcessModifier([watched = made.get()] { watched->handOver(); });
    }

    bool waitForName(bool wanted) {
        const QString probe = QStringLiteral("hm-bus-probe");
        bool owned = !wanted;
        {
            const QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(m_address), probe);
            QElapsedTimer clock;
            clock.start();
            while (bus.isConnected() && owned != wanted && clock.elapsed() < 60000) {
                owned = bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
                if (owned != wanted)
                    QThread::msleep(50);
            }
        }
        QDBusConnection::disconnectFromBus(probe);
        return owned == wanted;
    }

    hmtest::TempDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    std::unique_ptr<hmtest::ProcessTie> m_busTie, m_keyringTie;
    QByteArray m_address;
};

// Whether a program the private keyring needs is not installed.
inline bool keyringToolsMissing() {
    return !hmtest::haveTool("dbus-daemon") || !hmtest::haveTool("gnome-keyring-daemon") ||
           !hmtest::haveTool("secret-tool");
}

// Ends the test when the private keyring is not there: a skip when its programs are missing
// (scripts/setup.sh installs them), else a failure, since it then failed to start.
#define HM_ASSERT_KEYRING(present)                                                            \
    do {                                                                                      \
        if (!(present) && bustest::keyringToolsMissing())                                     \
            GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon and secret-tool (scripts/setup.sh)"; \
        ASSERT_TRUE(present) << "the private session bus or its keyring did not start";        \
    } while (0)

// One bus with a real, unlocked keyring for the whole test program (a process makes its session
// bus connection once, from DBUS_SESSION_BUS_ADDRESS); started on first call, stopped when the
// tests end. Null when the tools are missing or the keyring did not start.
inline PrivateSessionBus* sharedKeyringBus() {
    static std::unique_ptr<PrivateSessionBus> bus;
    static bool tried = false;
    if (tried)
        return bus.get();
    tried = true;
    if (!hmtest::haveTool("dbus-daemon") || !hmtest::haveTool("gnome-keyring-daemon"))
        return nullptr;
    bus = std::make_unique<PrivateSessionBus>();
    if (bus->address().isEmpty() || !bus->startKeyring()) {
        bus.reset();
        return nullptr;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().constData(), 1);
    struct Stop : ::testing::Environment {
        void TearDown() override { bus.reset(); }
    };
    ::testing::AddGlobalTestEnvironment(new Stop);
    return bus.get();
}

}  // namespace bustest
