#include "app/update_site.h"

#include <QtCore/QUrl>

// Set by the build (TALLISK_UPDATE_HOST) for this file only.
#ifndef TALLISK_UPDATE_HOST
#define TALLISK_UPDATE_HOST ""
#endif

namespace tallisk {

QString updateDownloadBase()
{
    return updateDownloadBaseFor(QString::fromUtf8(TALLISK_UPDATE_HOST));
}

QString updateDownloadBaseFor(const QString& host)
{
    const QString h = host.trimmed();
    // Only a host and a port: a scheme, a path, credentials or a query would let the setting
    // move the site off HTTPS or somewhere else than it says.
    if (h.isEmpty() || h.contains(QLatin1Char('/')) || h.contains(QLatin1Char('@')) || h.contains(QLatin1Char('?'))
        || h.contains(QLatin1Char('#')) || h.contains(QLatin1Char('\\')))
        return {};
    for (const QChar c : h)
        if (c.isSpace() || c.unicode() < 0x20)
            return {};
    const QUrl url(QStringLiteral("https://") + h + QStringLiteral("/downloads"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/downloads") || !url.userInfo().isEmpty())
        return {};
    return url.toString(QUrl::FullyEncoded);
}

} // namespace tallisk
