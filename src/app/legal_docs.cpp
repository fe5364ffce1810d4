/*
 * Turns a configured site into the addresses of the two legal documents, taking only its scheme,
 * host and port, and supplies their translated titles.
 */
#include "app/legal_docs.h"

#include "utils/i18n/i18n.h"

// Set by the build (TALLISK_PUBLISHER_SITE) for this file only.
#ifndef TALLISK_PUBLISHER_SITE
#define TALLISK_PUBLISHER_SITE ""
#endif

namespace tallisk {

QString localizedTitle(LegalDoc doc)
{
    return doc == LegalDoc::privacy ? I(QStringLiteral("Privacy Policy")) : I(QStringLiteral("Terms of Service"));
}

QUrl legalDocUrl(LegalDoc doc)
{
    return legalDocUrlFor(doc, QString::fromUtf8(TALLISK_PUBLISHER_SITE));
}

QUrl legalDocUrlFor(LegalDoc doc, const QString& site)
{
    const QUrl base(site.trimmed(), QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    if (!base.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) || base.host().isEmpty())
        return {};
    QUrl url;
    url.setScheme(scheme);
    url.setHost(base.host());
    url.setPort(base.port());
    url.setPath(doc == LegalDoc::privacy ? QStringLiteral("/privacy.html") : QStringLiteral("/terms.html"));
    return url;
}

} // namespace tallisk
