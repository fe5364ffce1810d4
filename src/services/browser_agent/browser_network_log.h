#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>
#include <vector>

namespace tallisk {

class Clock;

// A short, passive record of the requests a shared page made: no headers, no bodies, URLs
// without credentials, query or fragment. At most 400 entries of the last 600 seconds.
class BrowserNetworkLog {
public:
    explicit BrowserNetworkLog(const Clock* clock = nullptr);

    // Discards everything and begins a new observation.
    void start(const QString& observationId, const QString& source);
    // Back to idle; the source is kept.
    void clear();
    // One "network" page event; events of another observation are ignored. Never fails.
    void record(const Json& event);
    Json snapshot();
    // The model-facing text, within 80 lines and 10,000 characters; the requests, whose addresses
    // the page chose, inside the page content fence of the page at pageUrl.
    QString render(const QUrl& pageUrl);

    // Scheme, host, port and path of an http(s) URL with a host; empty otherwise.
    static QString displayUrl(const QString& url);

    const std::optional<QString>& observationId() const { return observationId_; }
    const QString& source() const { return source_; }
    void setUnavailable(std::optional<QString> note) { unavailable_ = std::move(note); }
    const std::optional<QString>& unavailable() const { return unavailable_; }

private:
    struct Entry {
        QString key;
        Json fields; // shown keys, in order
        qint64 seenMs = 0;
        std::optional<double> start;
    };

    QDateTime now() const;
    Entry* find(const QString& key);
    Entry* add(const QString& key, const Json& event);
    void prune();
    void finishDuration(Entry& entry, const Json& timestamp);

    const Clock* clock_;
    std::vector<Entry> entries_;
    QHash<QString, QString> requestKeys_;
    std::optional<QString> observationId_;
    QString source_ = QStringLiteral("unavailable");
    std::optional<QString> unavailable_;
    std::optional<QDateTime> since_;
    qint64 counter_ = 0;
    qint64 omitted_ = 0;
    qint64 timingOmitted_ = 0;
};

} // namespace tallisk
