/*
 * Decides which addresses a page's requests may reach, and carries out clipboard calls and file
 * writes on a page's behalf. A file root travels in two steps: it is set first, then bound to the
 * next file address loaded, and requests are judged against the root bound to the document they
 * come from. Clipboard reads and writes rest on a process-wide change counter, which callers quote
 * back together with the document's generation. File writes check the path's parts before a folder
 * is made, and the resolved folder before a byte is written.
 */
#include "webview/qt_webview_page_access.h"

#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "webview/webview_plugin.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWebEngineCore/QWebEnginePage>

namespace tallisk::webview_host {

namespace {

// Both sides are compared with links resolved, so a link inside the root that leads elsewhere does
// not count as under it. Only one missing level is forgiven: a new file in an existing folder is
// judged by that folder, but a path whose folder is missing too is refused.
bool isUnder(const QString& path, const QString& root)
{
    if (root.isEmpty())
        return false;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty()) // not there (yet): judge its folder
        canonical = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonical.isEmpty())
        return false;
    // The slash keeps /data/ab from passing as part of /data/a. The root folder / already ends in
    // one, and a second would match nothing.
    return canonical == canonicalRoot || canonical.startsWith(canonicalRoot.endsWith(u'/') ? canonicalRoot : canonicalRoot + u'/');
}

// A local file's path as a key: what a file address names, without query or fragment.
QString filePathOf(const QUrl& url)
{
    return QDir::cleanPath(url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toLocalFile());
}

// Raised by the clipboard's change signal and by hostClipboardCall. It starts at 0 and only rises,
// so the -1 that stands for a missing sequence never matches it.
qint64 clipboardCounter = 0;

// Calls that name a clipboard state refuse when the page's document or the clipboard moved on.
void requireClipboardState(const Json& argument, qint64 documentGeneration)
{
    const Json details{{"phase", "verify"}, {"dispatchState", "notSent"}};
    if (jsonInt(argument, "documentGeneration", -1) != documentGeneration)
        throw WebviewPlatformError(QStringLiteral("TargetChanged"), QStringLiteral("The approved native clipboard document changed."), details);
    if (jsonInt(argument, "sequence", -1) != clipboardSequence())
        throw WebviewPlatformError(QStringLiteral("ClipboardChanged"), QStringLiteral("The system clipboard changed after approval."), details);
}

} // namespace

bool isFileScheme(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0;
}

// Also switches on the file check, which interceptRequest skips while restrictFiles is false. A
// second call before a file is loaded replaces the waiting root.
void HostInterceptor::setNextRoot(const QString& root)
{
    nextRoot_ = root;
    restrictFiles = true;
}

void HostInterceptor::loading(const QUrl& url)
{
    // The waiting root is used up by the first file address. Another scheme leaves it waiting, and
    // a file loaded with none waiting keeps the entry it had.
    if (isFileScheme(url) && nextRoot_)
        rootOfDocument_.insert(filePathOf(url), *std::exchange(nextRoot_, std::nullopt));
}

void HostInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    const bool mainFrame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
    const bool byUser = mainFrame && userNavigation(info);
    // Who asked: a sub-resource's page, a frame's navigation its initiator (which the engine
    // may leave empty for a file's origin) or the page it leaves.
    const QUrl current = page ? page->url() : QUrl();
    // A link followed from a file page may carry no initiator, so the page's current address
    // decides. A typed address is left out of that test, or the user could not go from a file page
    // to a website.
    const bool fromFile = isFileScheme(info.initiator()) || (!mainFrame && isFileScheme(info.firstPartyUrl()))
        || (mainFrame && !byUser && isFileScheme(current));
    if (!isFileScheme(url)) {
        if (fromFile && !byUser)
            info.block(true);
    } else if (restrictFiles && !fileAllowed(info, mainFrame, current)) {
        info.block(true);
    }
    if (!userAgent.isEmpty())
        info.setHttpHeader(QByteArrayLiteral("User-Agent"), userAgent);
}

bool HostInterceptor::userNavigation(const QWebEngineUrlRequestInfo& info)
{
    switch (info.navigationType()) {
    case QWebEngineUrlRequestInfo::NavigationTypeTyped:
    case QWebEngineUrlRequestInfo::NavigationTypeBackForward:
    case QWebEngineUrlRequestInfo::NavigationTypeReload:
        // The type alone does not settle it: a reload or history step that names an initiator was
        // asked for by a page.
        return info.initiator().isEmpty();
    default:
        return false;
    }
}

bool HostInterceptor::fileAllowed(const QWebEngineUrlRequestInfo& info, bool mainFrame, const QUrl& current)
{
    const QString path = filePathOf(info.requestUrl());
    // A document without an entry yields an empty root, and isUnder refuses everything for that.
    if (!mainFrame)
        return isUnder(path, rootOfDocument_.value(filePathOf(info.firstPartyUrl())));
    if (rootOfDocument_.contains(path))
        return true;
    // A file page opens another under its root; that one's root is the opener's, or for
    // a folder listing only the folder of what was chosen.
    if (!isFileScheme(current))
        return false;
    const QString currentPath = filePathOf(current);
    const QString root = rootOfDocument_.value(currentPath);
    if (!isUnder(path, root))
        return false;
    // A page /a/index.html with root /a that opens /a/b/x.html passes on /a. From a listing of /a,
    // the same file gets only /a/b. The entry must exist before the new document asks for its own
    // files.
    rootOfDocument_.insert(path, QFileInfo(currentPath).isDir() ? (QFileInfo(path).isDir() ? path : QFileInfo(path).absolutePath()) : root);
    return true;
}

qint64 clipboardSequence()
{
    // The signal is connected once, on the first call. Earlier changes go uncounted, which no
    // caller can notice, since its first number comes from here.
    static const bool watching = [] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            QObject::connect(clipboard, &QClipboard::dataChanged, qApp, [] { ++clipboardCounter; });
        return true;
    }();
    Q_UNUSED(watching);
    return clipboardCounter;
}

Json hostClipboardCall(const QString& method, const Json& argument, qint64 documentGeneration)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw WebviewPlatformError(QStringLiteral("Unavailable"), QStringLiteral("The system clipboard is not available."));
    if (method == QLatin1String("clipboardState"))
        return Json{{"sequence", clipboardSequence()}, {"documentGeneration", documentGeneration}};
    // clipboardState returns before this check because it hands out the two numbers compared here.
    // Past it, whatever is not clipboardWrite is handled as a read.
    requireClipboardState(argument, documentGeneration);
    if (method == QLatin1String("clipboardWrite")) {
        const qint64 before = clipboardSequence();
        clipboard->setText(jsonString(argument, "text"));
        // Platforms that tell of the change later still count this write once.
        if (clipboardSequence() == before)
            ++clipboardCounter;
        return Json{{"sequence", clipboardSequence()}};
    }
    const QString text = clipboard->text();
    return Json{{"hasText", !text.isEmpty()}, {"text", text}};
}

// Writes bytes the browser produced below the given root; the path may not leave it.
QString hostWriteAsset(const Json& argument)
{
    const QString root = QDir::cleanPath(jsonString(argument, "root"));
    const Json components = argument.is_object() && argument.contains("components") ? argument.at("components") : Json();
    if (root.isEmpty() || !QDir::isAbsolutePath(root) || !components.is_array() || components.empty())
        throw WebviewPlatformError(QStringLiteral("InvalidInput"), QStringLiteral("A browser output needs a root folder and a file name."));
    QString path = root;
    for (const Json& component : components) {
        const QString part = component.is_string() ? QString::fromStdString(component.get<std::string>()) : QString();
        // Each component has to be one plain name. One that is not a string was turned into an
        // empty name above and is refused with the rest.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(u'/') || part.contains(u'\\') || part.contains(QChar(0)))
            throw WebviewPlatformError(QStringLiteral("PermissionDenied"), QStringLiteral("Browser output path is protected."));
        path += u'/' + part;
    }
    const Json bytes = argument.contains("bytes") ? argument.at("bytes") : Json();
    if (!bytes.is_binary())
        throw WebviewPlatformError(QStringLiteral("InvalidInput"), QStringLiteral("A browser output needs its bytes."));
    const QFileInfo info(path);
    // The folders are made before links are checked: canonicalFilePath is empty for a missing
    // folder, so the check below would refuse an output folder that is new.
    if (!makeOwnerOnlyFolders(info.absolutePath()))
        throw WebviewPlatformError(QStringLiteral("WriteFailed"), QStringLiteral("The browser output folder could not be created."));
    // The folder as it is on disk, links resolved, must still be below the root.
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    const QString realFolder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (realRoot.isEmpty() || (realFolder != realRoot && !realFolder.startsWith(realRoot + u'/')) || info.isSymLink())
        throw WebviewPlatformError(QStringLiteral("PermissionDenied"), QStringLiteral("Browser output path is protected."));
    const auto& data = bytes.get_binary();
    const AtomicWriteResult written = writeFileAtomically(path, QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
    if (!written)
        throw WebviewPlatformError(QStringLiteral("WriteFailed"), QStringLiteral("The browser output could not be written: ") + written.error);
    return path;
}

} // namespace tallisk::webview_host
