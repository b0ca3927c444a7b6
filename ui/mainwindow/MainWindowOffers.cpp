// The start-up offers (portable copy, application-menu launcher, file-manager entries) and
// the desktop-integration commands of the File and Options menus.
#include "ui/mainwindow/MainWindow.h"

#include "app/AppSettings.h"
#include "app/Elevation.h"
#include "app/PlainText.h"
#include "app/PortableMode.h"
#include "integration/ApplicationMenuEntry.h"
#include "integration/FileManagerMenu.h"
#include "integration/NautilusPython.h"
#include "integration/ProgramLocation.h"

#include <QAction>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>

namespace {

// Settings flag stored the first time offerMenuEntry asks its question, whatever the answer; while
// it is set, the question is not asked again.
constexpr const char* kMenuEntryAsked = "menuEntryAsked";
// Settings flag that stops the silent start-up install in offerFileManagerMenu. It is set when the
// user turns the entry on, when turning it off fails, before the silent install itself, and after
// a successful package install.
constexpr const char* kFileManagerMenuDecided = "fileManagerMenuDecided";
const QString kIconResource = QStringLiteral(":/sorvale.png");
// Number of characters of the install's merged output shown in its error message; only the last
// ones are kept.
constexpr int kInstallOutputTail = 800;

// Reads a boolean flag; a key that was never stored reads as false.
bool setting(const char* key) {
    return AppSettings::instance()->settings()->value(QLatin1String(key), false).toBool();
}

// Only ever stores true; nothing here clears these flags.
void setSetting(const char* key) {
    AppSettings::instance()->setValue(key, true);
}

}  // namespace

// When elevatedHook is set, it replaces the isElevated check; every offer and every integration
// action's visibility goes through this test.
bool MainWindow::offersElevated() const {
    return elevatedHook ? elevatedHook() : isElevated();
}

// An AppImage in a fixed place, run by the user: the only copy that gets a launcher.
bool MainWindow::launcherApplies() const {
    return !appImagePath().isEmpty() && !offersElevated() && !isPortable() && !isOnRemovableDrive();
}

// The update calls below dereference all these action pointers, so the actions must exist before
// any update call runs.
void MainWindow::createIntegrationActions() {
    m_preparePortableAction = new QAction(tr("Prepare This Copy for Portable Use…"), this);
    connect(m_preparePortableAction, &QAction::triggered, this, &MainWindow::preparePortableCopy);
    m_addToMenuAction = new QAction(tr("Add to Application Menu"), this);
    connect(m_addToMenuAction, &QAction::triggered, this, &MainWindow::addToApplicationMenu);
    m_removeFromMenuAction = new QAction(tr("Remove from Application Menu"), this);
    connect(m_removeFromMenuAction, &QAction::triggered, this, &MainWindow::removeFromApplicationMenu);
    m_fileManagerMenuAction = new QAction(tr("File Manager Context Menu"), this);
    // Being checkable makes triggered pass the new checked state, which setFileManagerMenu
    // receives as `on`.
    m_fileManagerMenuAction->setCheckable(true);
    m_fileManagerMenuAction->setChecked(fileManagerMenuInstalled());
    connect(m_fileManagerMenuAction, &QAction::triggered, this, &MainWindow::setFileManagerMenu);
    m_nautilusPythonAction = new QAction(tr("Add Menu Entry for Empty Space in Files..."), this);
    connect(m_nautilusPythonAction, &QAction::triggered, this, &MainWindow::installNautilusPythonSupport);
    updateApplicationMenuActions();
    updateNautilusPythonAction();
}

void MainWindow::showInformation(const QString& text) {
    showPlainInformation(this, QString(), text);
}

void MainWindow::offerPortableUse() {
    // Offered only to a copy run by the user from a removable drive that is not portable yet.
    if (offersElevated() || isPortable() || !isOnRemovableDrive())
        return;
    // No answer is kept: a declined offer comes again at the next start.
    if (askConfirmation(tr("Prepare This Copy for Portable Use?"),
                        tr("Hollowmere is running from a removable drive. Preparing this copy keeps its settings on "
                           "the drive itself, so they go with it to any computer you plug it into.\n\nYou can do this "
                           "later from File → Prepare This Copy for Portable Use."),
                        tr("Prepare"), tr("Cancel")))
        preparePortableCopy();
}

void MainWindow::preparePortableCopy() {
    // moveToFile runs only when the data folder was created; once both succeed the copy counts as
    // portable and its action is hidden.
    if (createPortableDataFolder() && AppSettings::instance()->moveToFile(portableSettingsPath())) {
        m_preparePortableAction->setVisible(false);
        return;
    }
    // Either failed step gives this same message.
    showError(tr("Couldn't Prepare This Copy"),
              tr("A \"Hollowmere Data\" folder couldn't be created next to Hollowmere. Is the drive read-only?"));
}

void MainWindow::updateApplicationMenuActions() {
    const bool elevated = offersElevated();
    m_preparePortableAction->setVisible(!elevated && !isPortable() && isOnRemovableDrive());
    // An administrator copy would write the entries into root's own folders.
    m_fileManagerMenuAction->setVisible(!elevated);
    const bool applies = launcherApplies();
    // Add shows while the menu entry does not point to this file; Remove shows only while the
    // entry is this program's own.
    m_addToMenuAction->setVisible(applies && !menuEntryPointsHere());
    m_removeFromMenuAction->setVisible(applies && menuEntryIsOurs());
}

void MainWindow::offerMenuEntry() {
    updateApplicationMenuActions();
    // When refreshMenuEntry reports a change, the visibilities are computed again, because the
    // entry may now point here.
    if (launcherApplies() && refreshMenuEntry())
        updateApplicationMenuActions();
    // Asked once, whatever the answer; never over another program's launcher.
    if (!m_addToMenuAction->isVisible() || setting(kMenuEntryAsked) || menuEntryIsForeign())
        return;
    // Stored before the dialog opens, so declining or closing it also counts as asked.
    setSetting(kMenuEntryAsked);
    if (askConfirmation(tr("Add Hollowmere to the application menu?"),
                        tr("This lets you start Hollowmere from the list of applications, like any other program. "
                           "The entry points to this file, so keep it where it is.\n\nYou can add or remove the entry "
                           "later from File → Add to Application Menu."),
                        tr("Add"), tr("Cancel")))
        addToApplicationMenu();
}

void MainWindow::addToApplicationMenu() {
    QString error;
    if (!createMenuEntry(&error, kIconResource)) {
        showError(tr("Couldn't Add to Application Menu"), error);
        return;
    }
    updateApplicationMenuActions();
    showInformation(tr("Hollowmere was added to the application menu."));
}

void MainWindow::removeFromApplicationMenu() {
    QString error;
    if (!removeMenuEntry(&error)) {
        showError(tr("Couldn't Remove from Application Menu"), error);
        return;
    }
    updateApplicationMenuActions();
    showInformation(tr("Hollowmere was removed from the application menu."));
}

void MainWindow::offerFileManagerMenu() {
    // Unlike the other offers, this one checks for a missing action before using it.
    if (!m_fileManagerMenuAction || offersElevated())
        return;
    QString error;
    // A failed refresh that leaves the error text empty shows nothing.
    if (!refreshFileManagerMenu(&error) && !error.isEmpty())
        showFileManagerMenuError(error);
    updateNautilusPythonAction();
    // Silent install at start-up happens only for a system install without the entry, and only
    // once: the flag is stored before the attempt, so a failure is not retried at the next start.
    if (!setting(kFileManagerMenuDecided) && !fileManagerMenuInstalled() && isSystemInstall()) {
        setSetting(kFileManagerMenuDecided);
        // A null error pointer means no error text is asked for, so nothing is shown.
        installFileManagerMenu(nullptr);  // silent at start-up
    }
    m_fileManagerMenuAction->setChecked(fileManagerMenuInstalled());
}

void MainWindow::setFileManagerMenu(bool on) {
    QString error;
    const bool done = on ? installFileManagerMenu(&error) : removeFileManagerMenu(&error);
    if (!done)
        showFileManagerMenuError(error);
    // The flag is not set when turning the entry off succeeds; any failure, and any turning on,
    // sets it.
    if (on || !done)
        setSetting(kFileManagerMenuDecided);
    // The tick follows the real installed state, so a change that failed undoes itself in the
    // menu.
    m_fileManagerMenuAction->setChecked(fileManagerMenuInstalled());
}

void MainWindow::showFileManagerMenuError(const QString& error) {
    // One known error text gets a longer message naming the supported file managers; any other
    // text is shown as it is.
    showError(tr("Failed to update file manager context menu"),
              error == QStringLiteral("No supported file manager was found")
                  ? tr("No supported file manager was found. Nautilus, Dolphin, Nemo, Thunar and Caja are supported.")
                  : error);
}

void MainWindow::updateNautilusPythonAction() {
    // Visible only to a user-level copy, when support is missing and a command to install it is
    // known.
    m_nautilusPythonAction->setVisible(!offersElevated() && nautilusPythonMissing() &&
                                       nautilusPythonInstallCommand().has_value());
}

void MainWindow::installNautilusPythonSupport() {
    if (const std::optional<NautilusPythonInstall> install = nautilusPythonInstallCommand())
        runNautilusPythonInstall(*install);
}

void MainWindow::runNautilusPythonInstall(const NautilusPythonInstall& install) {
    // Only one install at a time: m_installProcess stays non-null from start until
    // finishNautilusPythonInstall.
    if (m_installProcess || install.command.isEmpty())
        return;
    if (!askConfirmation(tr("To add Hollowmere to the menu you get by right-clicking empty space in Files, the package "
                            "\"%1\" has to be installed.")
                             .arg(install.package),
                         tr("You will be asked for your administrator password."), tr("Install"), tr("Cancel")))
        return;
    m_installPackage = install.package;
    m_installProcess = new QProcess(this);
    // Merged channels let the single readAll in finishNautilusPythonInstall collect both normal
    // and error output.
    m_installProcess->setProcessChannelMode(QProcess::MergedChannels);
    // A range of 0 to 0 shows a busy indicator, and the empty cancel text gives the dialog no
    // Cancel button.
    m_installProgress = new QProgressDialog(tr("Installing %1...").arg(install.package), QString(), 0, 0, this);
    m_installProgress->setWindowModality(Qt::WindowModal);
    m_installProgress->setMinimumDuration(0);
    m_installProgress->show();
    connect(m_installProcess, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { finishNautilusPythonInstall(exitCode, int(status)); });
    // Only a start failure is handled here. It is reported as a normal exit with code 127, which
    // the finish step treats as "did not start" and passes over without a message.
    connect(m_installProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finishNautilusPythonInstall(127, int(QProcess::NormalExit));
    });
    // The first element of the command is the program and the rest are its arguments.
    m_installProcess->start(install.command.first(), install.command.mid(1));
}

void MainWindow::finishNautilusPythonInstall(int exitCode, int exitStatus) {
    // The finish and error signals may both reach this method; after the first call the pointer is
    // null, so any later call returns here.
    if (!m_installProcess)
        return;
    // The output is read before the process object is scheduled for deletion.
    const QString output = QString::fromLocal8Bit(m_installProcess->readAll()).trimmed();
    m_installProgress->close();
    // deleteLater, not delete: this method may be running inside the process's own signal.
    m_installProgress->deleteLater();
    m_installProcess->deleteLater();
    m_installProgress = nullptr;
    m_installProcess = nullptr;
    const QString package = m_installPackage;
    const bool normal = exitStatus == int(QProcess::NormalExit);
    // Codes 126 and 127 mean a refused password or a program that did not start. Both end
    // silently, like a cancel.
    if (normal && (exitCode == 126 || exitCode == 127))
        return;  // the password was refused or the program did not start
    if (!normal || exitCode != 0) {
        showError(tr("Failed to install %1").arg(package),
                  output.size() > kInstallOutputTail ? output.right(kInstallOutputTail) : output);
        return;
    }
    // The package is now in place, so the flag is stored and the context-menu entry is installed
    // right away.
    setSetting(kFileManagerMenuDecided);
    QString error;
    const bool installed = installFileManagerMenu(&error);
    m_fileManagerMenuAction->setChecked(fileManagerMenuInstalled());
    if (!installed) {
        showFileManagerMenuError(error);
        return;
    }
    updateNautilusPythonAction();
    // nautilus -q is started detached, and this window does not wait for it.
    if (askConfirmation(tr("%1 is installed. Files has to be restarted before the new menu entry shows up.").arg(package),
                        QString(), tr("Restart Files"), tr("Cancel")))
        QProcess::startDetached(QStringLiteral("nautilus"), {QStringLiteral("-q")});
}
