#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace tallisk {

// The two legal documents the application links to.
enum class LegalDoc { privacy, terms };

QString localizedTitle(LegalDoc doc);
// The document at the root of the publisher's site set for this build; empty when the build
// names no site, and then its links open nothing.
QUrl legalDocUrl(LegalDoc doc);
// The same for a given site: empty unless it is an http or https address with a host.
QUrl legalDocUrlFor(LegalDoc doc, const QString& site);

} // namespace tallisk
