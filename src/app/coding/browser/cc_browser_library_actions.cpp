/*
 * Carries out actions on downloaded files and reports failures of library changes.
 * openBrowserDownload() checks that the file exists, asks for consent when
 * browserDownloadRunsAsProgram() says it would run, and hands the path to a replaceable opener.
 * Failures are thrown, and runBrowserLibraryAction() is the wrapper that turns an exception into a
 * toast.
 */
#include "app/coding/browser/cc_browser_library_actions.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shell/system_programs.h"
#include "utils/shell/owned_process.h"
#include "utils/shown_failure.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include <qcoro/qcoroprocess.h>

namespace tallisk {

namespace {

Task<bool> systemOpen(QString path, bool reveal)
{
#ifdef Q_OS_WIN
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    const QString native = QDir::toNativeSeparators(path);
    process.start(windowsFolderProgram(QStringLiteral("explorer.exe")), {reveal ? QStringLiteral("/select,") + native : native});
    co_await qCoro(process).waitForFinished(-1);
    co_return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
#else
    // Outside Windows a reveal opens the folder that holds the file.
    const QString target = reveal ? QFileInfo(path).absolutePath() : path;
    co_return QDesktopServices::openUrl(QUrl::fromLocalFile(target));
#endif
}

// Held in a function static, so it is set up at first use and setBrowserDownloadOpener() can swap
// it through the returned reference.
std::function<Task<bool>(QString, bool)>& opener()
{
    static std::function<Task<bool>(QString, bool)> fn = systemOpen;
    return fn;
}

} // namespace

// The action is taken by value and lives in this coroutine's frame until the work ends. That
// matters for callers passing a lambda that is itself a coroutine: its captures live in the lambda
// object, not in its own frame.
Task<void> runBrowserLibraryAction(QWidget* context, std::function<Task<void>()> action)
{
    QPointer<QWidget> guard(context);
    try {
        auto work = action();
        co_await std::move(work);
    } catch (...) {
        // The widget may have been destroyed or hidden during the wait; the failure is then
        // dropped.
        if (guard && guard->isVisible())
            AppToast::error(guard, shownFailureText(std::current_exception()));
    }
}

bool browserDownloadRunsAsProgram(const QString& path)
{
    // What the Windows shell runs, starts or installs when a file is opened.
    static const QSet<QString> programs{
        QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("bat"), QStringLiteral("cmd"), QStringLiteral("msi"),
        QStringLiteral("msp"), QStringLiteral("msix"), QStringLiteral("msixbundle"), QStringLiteral("appx"), QStringLiteral("appxbundle"),
        QStringLiteral("appref-ms"), QStringLiteral("scr"), QStringLiteral("pif"), QStringLiteral("cpl"), QStringLiteral("msc"),
        QStringLiteral("ps1"), QStringLiteral("psm1"), QStringLiteral("vbs"), QStringLiteral("vbe"), QStringLiteral("js"),
        QStringLiteral("jse"), QStringLiteral("wsf"), QStringLiteral("wsh"), QStringLiteral("hta"), QStringLiteral("lnk"),
        QStringLiteral("url"), QStringLiteral("reg"), QStringLiteral("inf"), QStringLiteral("jar"), QStringLiteral("application"),
        QStringLiteral("gadget"), QStringLiteral("settingcontent-ms"), QStringLiteral("scf"), QStringLiteral("sh"), QStringLiteral("run"),
        QStringLiteral("appimage"), QStringLiteral("desktop"), QStringLiteral("command"), QStringLiteral("app"), QStringLiteral("py"),
        QStringLiteral("pyw")};
    const QFileInfo info(path);
    // "setup.exe." and "setup.exe " open as setup.exe on Windows.
    QString name = info.fileName();
    while (name.endsWith(u'.') || name.endsWith(u' '))
        name.chop(1);
    // Just the last extension counts, in lower case: "report.pdf.EXE" gives "exe" and is a
    // program, "archive.tar.gz" gives "gz" and is not. A name without a dot gives -1 and skips the
    // lookup.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0 && programs.contains(name.mid(dot + 1).toLower()))
        return true;
#ifndef Q_OS_WIN
    // Elsewhere the execute permission makes a file a program whatever its name is.
    if (info.isFile() && info.isExecutable())
        return true;
#endif
    return false;
}

Task<void> openBrowserDownload(QWidget* context, QString path, bool reveal)
{
    QPointer<QWidget> guard(context);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        throw StateError(QStringLiteral("The downloaded file no longer exists."));
    // Showing a file in its folder does not run it, so a reveal skips the question.
    if (!reveal && browserDownloadRunsAsProgram(path)) {
        // Without a widget there is nowhere to ask, and a program is not opened unasked.
        if (!guard)
            co_return;
        AppConfirmDialogOptions options;
        options.detail = I(QStringLiteral("Opening “{name}” runs it as a program on this computer. Run it only if you trust where it came from."),
                           {{QStringLiteral("name"), QFileInfo(path).fileName()}});
        auto asking = AppConfirmDialog::show(guard, I(QStringLiteral("Run")), I(QStringLiteral("Run this program?")), options);
        const auto answer = co_await std::move(asking);
        if (!answer || !answer->confirmed)
            co_return;
        // The file may have been moved or deleted while the question was open, so the earlier
        // check no longer holds.
        if (!QFileInfo(path).isFile())
            throw StateError(QStringLiteral("The downloaded file no longer exists."));
    }
    auto opening = opener()(path, reveal);
    if (!co_await std::move(opening))
        throw StateError(QStringLiteral("Unable to open the downloaded file."));
}

// An empty function puts the system opener back.
void setBrowserDownloadOpener(std::function<Task<bool>(QString, bool)> fn) { opener() = fn ? std::move(fn) : systemOpen; }

} // namespace tallisk
