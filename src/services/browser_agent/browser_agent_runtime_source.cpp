/*
 * Reads two script assets, checks the first for a version marker and joins them into one string.
 * load() keeps the outcome in a shared future, so one object runs read() at most once.
 */
#include "services/browser_agent/browser_agent_runtime_source.h"

#include "platform/app_assets.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace tallisk {

SharedFuture<QString> BrowserAgentRuntimeSource::load()
{
    // The read is synchronous, so the stored future is already completed, with the text or with
    // the error.
    if (!loaded_) {
        Completer<QString> done;
        try {
            done.complete(read());
        } catch (...) {
            done.completeError(std::current_exception());
        }
        loaded_ = done.future();
    }
    return *loaded_;
}

QString BrowserAgentRuntimeSource::read() const
{
    // A root of /tmp/x turns the bundle key into /tmp/x/assets/browser_agent/browser_agent_dom.js.
    auto pathOf = [this](const QString& key) { return root_ ? QDir(*root_).filePath(key) : appAssetPath(key); };
    const QString bundleKey = QLatin1String(kBundleAsset);
    QFile bundle(pathOf(bundleKey));
    if (!bundle.exists())
        throw StateError(QStringLiteral("Browser agent DOM bundle is missing (") + bundleKey + QStringLiteral("): ") + bundle.fileName() +
                         QStringLiteral(" does not exist. Run scripts/setup and build again."));
    if (!bundle.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("Browser agent DOM bundle failed to load: ") + bundle.errorString());
    const QString text = QString::fromUtf8(bundle.readAll());
    if (!text.contains(QLatin1String(kBundleMarker)))
        throw StateError(QStringLiteral("Browser agent DOM bundle does not match the pinned upstream version (expected \"") + QLatin1String(kBundleMarker) +
                         QStringLiteral("\" in ") + bundleKey + QStringLiteral("). Rebuild it."));
    QFile runtime(pathOf(QLatin1String(kRuntimeAsset)));
    if (!runtime.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("Browser agent runtime failed to load: ") + runtime.errorString());
    // Without the line feed, a bundle ending in a // comment with no line end would swallow the
    // runtime's first line.
    return text + u'\n' + QString::fromUtf8(runtime.readAll());
}

} // namespace tallisk
