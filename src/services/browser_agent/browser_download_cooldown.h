#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>
#include <utility>

namespace tallisk {

// How long one origin stays untouched after it answered 403 or 429.
struct BrowserDownloadCooling {
    int status = 0;
    // "denied" for 403, "rateLimited" otherwise.
    QString reason;
    qint64 untilMs = 0;
    // Left at the moment the value was produced.
    qint64 remainingMs = 0;
    // The site asked for more than the local limit: it never ends while the table lives.
    bool capped = false;

    // Rounded up; 0 once nothing is left.
    qint64 remainingSeconds() const;
    BrowserDownloadCooling withRemaining(qint64 ms) const;
};

// Per account and origin, until when no image request may be sent. In memory only, and shared
// by every conversation of the account, so a 429 met by one pauses the origin for all.
class BrowserDownloadCooldown {
public:
    // Milliseconds since the epoch; the wall clock unless a test gives another.
    using Clock = std::function<qint64()>;
    static constexpr int kCapacity = 64;
    static constexpr qint64 kLimitSeconds = 30LL * 24 * 60 * 60;
    static constexpr qint64 kDefaultSeconds = 30;

    explicit BrowserDownloadCooldown(Clock clock = {});

    // Starts or extends the origin's cooldown after a 403 or 429 and gives the one now in force;
    // a longer or capped one already there stays. Retry-After counts for 429 only.
    BrowserDownloadCooling block(const QString& key, const std::optional<QString>& retryAfter, int status);
    std::optional<BrowserDownloadCooling> active(const QString& key);
    // owner|scheme://host:port for http(s) URLs; none for anything else.
    static std::optional<QString> originKey(const QString& owner, const QString& url);
    // (capped, milliseconds) from a Retry-After value: delta seconds or an HTTP date.
    static std::optional<std::pair<bool, qint64>> parseRetryAfter(const QString& text, qint64 nowMs);

    int length() const { return int(entries_.size()); }
    void clear() { entries_.clear(); }

private:
    qint64 now() const;
    void prune(qint64 nowMs);
    int find(const QString& key) const;

    Clock clock_;
    QList<std::pair<QString, BrowserDownloadCooling>> entries_;
};

} // namespace tallisk
