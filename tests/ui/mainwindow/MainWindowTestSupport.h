// Shared by the main-window tests: the offscreen application and private settings of the
// shell tests, bounded waits for the window, and a generated folder to scan.
#pragma once

#include "tests/app/ShellTestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <source_location>
#include <string>

#include "app/AppSettings.h"

#include "core/scan/MountWatch.h"

#include <chrono>

namespace windowtest {

// How long one wait for the window may last: many times what a loaded machine needs, far
// short of the suite's time limit.
inline constexpr int kWaitBoundMs = 90000;

// What the windows show: the modal one, message boxes and progress dialogs.
inline QString shownState() {
    QStringList parts;
    if (const QWidget* modal = QApplication::activeModalWidget())
        parts << QStringLiteral("modal %1 \"%2\"").arg(modal->metaObject()->className(), modal->windowTitle());
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        if (const auto* box = qobject_cast<QMessageBox*>(top))
            parts << QStringLiteral("box \"%1\"").arg(box->text());
        if (const auto* progress = qobject_cast<QProgressDialog*>(top))
            parts << QStringLiteral("progress \"%1\" at %2 of %3")
                         .arg(progress->labelText())
                         .arg(progress->value())
                         .arg(progress->maximum());
    }
    return parts.isEmpty() ? QStringLiteral("no box and no progress shown") : parts.join(QStringLiteral("; "));
}

// Bounds one wait for the window, also a call into it that waits on work of its own. Past the
// bound the test fails saying what it waited for and what it saw, and its process ends: a call
// that never returns cannot be left otherwise (the temporary folders' watch lets go of them).
class WaitBound {
public:
    explicit WaitBound(std::string what, int ms = kWaitBoundMs,
                       std::source_location at = std::source_location::current()) {
        m_expiry.start(std::chrono::milliseconds(ms), [what = std::move(what), ms, at] {
            // Read on the window's thread, which turns events while it waits on a worker.
            auto answer = std::make_shared<std::promise<QString>>();
            std::future<QString> saw = answer->get_future();
            if (qApp)
                QMetaObject::invokeMethod(qApp, [answer] { answer->set_value(shownState()); }, Qt::QueuedConnection);
            const QString text = saw.wait_for(std::chrono::seconds(10)) == std::future_status::ready
                                     ? saw.get()
                                     : QStringLiteral("nothing: the window's thread turns no events");
            ADD_FAILURE_AT(at.file_name(), int(at.line()))
                << "waited " << ms / 1000 << " s for " << what << ", and saw " << text.toStdString();
            std::fflush(nullptr);
            std::_Exit(1);
        });
    }
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;

private:
    hmtest::DelayedAction m_expiry;
};

// Runs `call` into the window within a bound of its own (see WaitBound).
template <typename Call>
decltype(auto) within(std::string what, Call&& call, std::source_location at = std::source_location::current()) {
    const WaitBound bound(std::move(what), kWaitBoundMs, at);
    return std::forward<Call>(call)();
}

// Turns the event loop until `done` holds or `ms` pass; whether it held. The default is long enough
// for a scan of a few hundred thousand files under the sanitizers on a loaded machine. A window slot run
// meanwhile that never returns is bounded too.
inline bool waitUntil(const std::function<bool()>& done, int ms = 120000,
                      std::source_location at = std::source_location::current()) {
    const WaitBound bound("a condition the test awaits, given " + std::to_string(ms / 1000) + " s", ms + kWaitBoundMs,
                          at);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            std::cerr << "waited " << ms / 1000 << " s for a condition that did not hold, and saw "
                      << shownState().toStdString() << "\n";
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// What a label (or, with Qt::AutoText, a tool tip) shows for `text`: the text itself, or the
// plain text of the markup Qt reads it as.
inline QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText) {
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// A file's bytes, or "<unreadable>".
inline QByteArray readAll(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline void clearSettings() {
    QSettings* store = AppSettings::instance()->settings();
    store->clear();
    store->setValue(QStringLiteral("animateTreemapZoom"), false);
}

// `folders` folders of `filesEach` files named f<i>.aaa or f<i>.bbb (alternating), plus
// one file at the top. The folder count grows the scan's duration.
inline void makeFolder(const std::string& root, int folders, int filesEach) {
    hmtest::writeFile(root + "/top.bbb", "top");
    for (int d = 0; d < folders; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        ::mkdir(dir.c_str(), 0755);
        for (int f = 0; f < filesEach; ++f)
            hmtest::writeFile(dir + "/f" + std::to_string(f) + (f % 2 ? ".bbb" : ".aaa"), std::string(f + 1, 'x'));
    }
}

// Answers the next modal message boxes in turn with the buttons labelled in `buttons` (a box
// without such a button is rejected), keeping every answered box's text and detail; stops
// answering when it goes out of scope.
class BoxAnswerer {
public:
    explicit BoxAnswerer(QStringList buttons) : m_buttons(std::move(buttons)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start(10);
    }
    explicit BoxAnswerer(const QString& button) : BoxAnswerer(QStringList{button}) {}
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    QString text, detail;  // of the last box answered
    QStringList texts;     // of every box answered, in order
    QString shown;         // what the last box's labels showed, one per line

private:
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == m_answered || m_buttons.isEmpty())
            return;
        m_answered = box;
        text = box->text();
        detail = box->informativeText();
        texts << text;
        shown.clear();
        for (const QLabel* label : box->findChildren<QLabel*>())
            shown += shownText(label->text(), label->textFormat()) + QLatin1Char('\n');
        const QString button = m_buttons.takeFirst();
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == button) {
                b->click();
                return;
            }
        }
        box->reject();  // an unexpected box fails the test instead of hanging it
    }

    QStringList m_buttons;
    QPointer<QMessageBox> m_answered;
    QTimer m_timer;
};

}  // namespace windowtest
