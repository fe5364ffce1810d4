/*
 * Finds a shipped file by trying root folders in order and returning the first path that exists,
 * so a file under the environment's root hides the same key further on.
 */
#include "platform/app_assets.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

QString appAssetPath(const QString& key)
{
    QStringList roots;
    const QByteArray env = qgetenv("TALLISK_ASSETS_ROOT");
    if (!env.isEmpty())
        roots << QString::fromLocal8Bit(env);
    // applicationDirPath needs an application object, so this root is skipped before one exists.
    if (QCoreApplication::instance())
        roots << QCoreApplication::applicationDirPath() + QStringLiteral("/..");
#ifdef TALLISK_BUILD_ASSETS_ROOT
    roots << QStringLiteral(TALLISK_BUILD_ASSETS_ROOT);
#endif
    for (const QString& root : roots) {
        const QString candidate = QDir(root).filePath(key);
        if (QFileInfo::exists(candidate))
            return QDir::cleanPath(candidate);
    }
    // An empty result means that no root has the file.
    return {};
}

} // namespace tallisk
