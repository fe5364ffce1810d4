#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What text typed into the address bar (or the start page's search box) is.
enum class AddressBarInputKind {
    empty,
    url,
    query,
    // Could be either; callers treat it like a query.
    unknown,
};

// Order matters: the settings page lists them so, and the setting stores the name.
enum class BrowserSearchEngineId { bing, google, yahoo, duckduckgo };

struct BrowserSearchEngine {
    BrowserSearchEngineId id;
    QString label;
    std::function<QString(const QString& query)> urlFor;

    QString buildSearchUrl(const QString& query) const { return urlFor(query); }
};

const QList<BrowserSearchEngine>& browserSearchEngines();

AddressBarInputKind resolveAddressBarInputType(const QString& text);
// The address to load for the text, or none when there is nothing to load. Without an engine
// every non-empty text loads as typed.
std::optional<QString> resolveAddressBarTarget(const QString& text, std::optional<BrowserSearchEngineId> engine);
// An address without a scheme gets "http://".
QString normalizeNavigableUrl(const QString& address);
QString buildSearchUrl(const QString& query, BrowserSearchEngineId engine);
// "none" and unknown values give no engine.
std::optional<BrowserSearchEngineId> parseBrowserSearchEngine(const QString& value);
QString browserSearchEngineName(BrowserSearchEngineId engine);
QString getBrowserSearchEngineLabel(BrowserSearchEngineId engine);

// The host as the classification sees it: an internationalised host lower-cased and its
// non-ASCII labels punycode-encoded, a bracketed IPv6 literal checked and lower-cased; none
// when the host cannot be an address.
std::optional<QString> addressBarAsciiHost(const QString& host);
// Punycode of one label, without the "xn--" prefix.
QString addressBarPunycodeEncode(const QString& label);

} // namespace tallisk
