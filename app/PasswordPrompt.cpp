/*
 * Runs the program as a one-shot password prompt. It builds the application, opens the optional
 * cancel pipe, shows one modal dialog and writes the typed password with a line feed to standard
 * output. It exits with 1 when the dialog was rejected or cancelled. The pipe is closed only after
 * the dialog returns, since the dialog's notifier watches it until then.
 */
#include "app/PasswordPrompt.h"

#include "app/Elevation.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QInputDialog>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The window's cancel pipe: only a pipe of this account's own is listened to.
int openCancelPipe()
{
    const QByteArray path = qgetenv("ZRT_ASKPASS_CANCEL");
    if (path.isEmpty())
        return -1;
    // O_NONBLOCK lets opening a FIFO for reading return without waiting for a writer.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // A failed open leaves fd at -1, which falls through to the return, so -1 means no pipe either
    // way.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::getuid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool isPasswordPromptMode() {
    return envSwitchIsOne("ZRT_ASKPASS");
}

QString promptForPassword(const QString& prompt, bool* ok, int cancelFd) {
    QInputDialog dialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(QCoreApplication::translate("PasswordPrompt", "Administrator Password"));
    dialog.setLabelText(
        QCoreApplication::translate("PasswordPrompt", "Hollowmere needs administrator access to read every folder.\n\n%1")
            .arg(prompt));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMethodHints(Qt::ImhNone);
    QSocketNotifier* cancel = nullptr;
    if (cancelFd >= 0) {
        cancel = new QSocketNotifier(cancelFd, QSocketNotifier::Read, &dialog);
        QObject::connect(cancel, &QSocketNotifier::activated, &dialog, [&dialog, cancel] {
            // The cancelling byte is never read, so the pipe stays readable; disabling the
            // notifier stops it firing again while the dialog closes.
            cancel->setEnabled(false);
            dialog.reject();
        });
    }
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (ok)
        *ok = accepted;
    return accepted ? dialog.textValue() : QString();
}

int runPasswordPrompt(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Hollowmere"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/sorvale.png")));
    const QString prompt = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Password:");
    const int cancelFd = openCancelPipe();
    bool ok = false;
    const QString password = promptForPassword(prompt, &ok, cancelFd);
    if (cancelFd >= 0)
        ::close(cancelFd);
    if (!ok)
        return 1;
    const QByteArray bytes = password.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    return 0;
}
