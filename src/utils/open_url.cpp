/*
 * Hands links and local web pages to the desktop through one replaceable opener function. The two
 * coroutines check their URL first, throwing std::invalid_argument for one they refuse and
 * std::logic_error when the opener reports failure; openUrlWithDesktopHandler asks only for a
 * valid URL and returns the outcome.
 */
#include "utils/open_url.h"

#include <QtCore/QFileInfo>
#include <QtGui/QDesktopServices>

#include <stdexcept>

namespace tallisk {

namespace {
std::function<bool(const QUrl&)>& opener()
{
    static std::function<bool(const QUrl&)> fn = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return fn;
}
} // namespace

bool isOpenableExternalUrl(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    // A mailto URL has no host; its address is the path, so that must not be empty.
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

Task<void> openUrlInSystemBrowser(QUrl url)
{
    if (!isOpenableExternalUrl(url))
        throw std::invalid_argument("Refused to open a link that is not http, https or mailto: "
                                    + url.toDisplayString().toStdString());
    if (!opener()(url))
        throw std::logic_error("Failed to open browser for " + url.toString().toStdString());
    co_return;
}

bool isOpenableLocalPage(const QUrl& url)
{
    if (!url.isValid() || !url.isLocalFile())
        return false;
    // Resolves symbolic links before the suffix is read, so a link named page.html is judged by
    // the file it leads to. A missing file gives an empty path.
    const QString target = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (target.isEmpty())
        return false;
    const QFileInfo info(target);
    const QString suffix = info.suffix().toLower();
    return info.isFile() && (suffix == QLatin1String("html") || suffix == QLatin1String("htm") || suffix == QLatin1String("xhtml"));
}

Task<void> openLocalPageInSystemBrowser(QUrl url)
{
    if (!isOpenableLocalPage(url))
        throw std::invalid_argument("Refused to open a file that is not a local web page: " + url.toDisplayString().toStdString());
    // The opener gets the path with links resolved, the form the check looks at.
    const QUrl target = QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).canonicalFilePath());
    if (!opener()(target))
        throw std::logic_error("Failed to open browser for " + target.toString().toStdString());
    co_return;
}

bool openUrlWithDesktopHandler(const QUrl& url)
{
    return url.isValid() && opener()(url);
}

void setSystemUrlOpener(std::function<bool(const QUrl&)> fn)
{
    // An empty function brings back the desktop's handler, so the opener always has something to
    // call.
    opener() = fn ? std::move(fn) : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

} // namespace tallisk
