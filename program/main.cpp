// Start-up: reads the command-line keys before Qt exists (a windowless run needs the
// offscreen platform chosen first), creates the application, its settings, translation
// and TLS check, then runs the windowless export, the dialog capture or the window.
#include <QApplication>
#include <QByteArray>
#include <QFileInfo>
#include <QIcon>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/AdminOverrides.h"
#include "app/AppSettings.h"
#include "program/CliAutomation.h"
#include "program/RunSupervisor.h"
#include "app/ColorScheme.h"
#include "app/ElevatedStart.h"
#include "app/Elevation.h"
#include "app/PasswordPrompt.h"
#include "app/QuietStandardError.h"
#include "app/StringsTranslator.h"
#include "app/TextMetrics.h"
#include "app/TlsCheck.h"
#include "program/WindowStartup.h"
#include "core/exchange/CliOptions.h"
#include "ui/header/ScanButton.h"
#include "integration/AdminDelete.h"

// Order matters: root-side deletion, hand-off, password prompt and command-line parsing all run
// before QApplication exists, and the windowless run forks before Qt starts.
int main(int argc, char** argv) {
    // The root side of deleting as administrator runs alone, before any start-up work.
    if (argc >= 2 && std::strcmp(argv[1], kAdminRemovalSwitch) == 0)
        return runAdminRemoval(argc - 2, argv + 2);
    // Runs ahead of the effective-uid check and the password-prompt test, so whatever it sets is
    // in place when they run.
    takeHandoffEnvironment(argc, argv);
    if (geteuid() == 0)
        ensureSharedFolder();
    mirrorUserLookFiles();
    if (isPasswordPromptMode())
        return runPasswordPrompt(argc, argv);

    // argv[0] is left out, so the parser sees only the keys.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const svl::CliOptions options = svl::parseCliOptions(args);
    const bool headless = options.isHeadless();
    if (headless) {
        // A platform the caller already chose wins; offscreen is only a default, and it must be
        // set before QApplication is built.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // A non-negative value is an exit code that ends the program here, before any fork; -1
        // lets the run go on.
        if (const int code = cliautomation::refuseTooFewDescriptors(); code >= 0)
            return code;
        // The work goes on in a child; this process hands back its code.
        if (const int code = superviseWindowlessRun(); code >= 0)
            return code;
        // Reached only in the child, or when no child could be made, so only the process doing the
        // work quiets its library messages.
        quietLibraryMessages();
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")
               && !qgetenv("XDG_CURRENT_DESKTOP").toLower().contains("kde")) {
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Hollowmere"));
    QApplication::setDesktopFileName(QStringLiteral("hollowmere"));
    QApplication::setOrganizationName(QStringLiteral("Tessaril Software"));
    // This comes after QApplication because platformName() needs it. The first library path
    // holding the decoration plugin decides, and a caller's own QT_WAYLAND_DECORATION is left
    // alone.
    if (qEnvironmentVariableIsEmpty("QT_WAYLAND_DECORATION") && QGuiApplication::platformName() == "wayland") {
        for (const QString& folder : QCoreApplication::libraryPaths()) {
            if (QFileInfo::exists(folder + "/wayland-decoration-client/libqadwaitadecorations.so")) {
                qputenv("QT_WAYLAND_DECORATION", "adwaita");
                break;
            }
        }
    }

    AppSettings::instance()->applyOverrides();
    installTranslator();
    if (!checkTlsPrerequisite())
        return 1;
    if (headless) {
        // Saving is off, so a windowless export leaves the stored settings as they were.
        // reportRunCode hands the run's code to the supervising parent and returns it.
        AppSettings::instance()->setSaveEnabled(false);
        return reportRunCode(cliautomation::run(options));
    }

    const QStringList arguments = windowArguments(argc, argv);
    if (arguments.contains(QStringLiteral("--grab")))
        AppSettings::instance()->setSaveEnabled(false);
    QApplication::setWindowIcon(isElevated() ? ScanButton::elevatedWindowIcon()
                                             : QIcon(QStringLiteral(":/sorvale.png")));
    applyColorScheme(startupColorScheme(arguments));
    applyTextSizeMatch();
    const int capture = dialogCaptureIndex(arguments);
    // dialogCaptureIndex gives the position of the capture switch, or -1 for none. The two
    // arguments after it are its values.
    if (capture >= 0)
        return runDialogCapture(arguments[capture + 1], arguments[capture + 2]);
    return runWindowMode(arguments);
}
