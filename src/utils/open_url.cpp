#include "utils/open_url.h"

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

bool openUrlWithDesktopHandler(const QUrl& url)
{
    return url.isValid() && opener()(url);
}

void setSystemUrlOpener(std::function<bool(const QUrl&)> fn)
{
    opener() = fn ? std::move(fn) : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

} // namespace tallisk
