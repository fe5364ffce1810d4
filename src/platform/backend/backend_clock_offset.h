#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// How far the backend's clock is ahead of a local one, as the range that every reply carrying a
// time the backend read off its own clock narrows: a device whose clock is off still dates its
// changes in the backend's time.
class BackendClockOffset {
public:
    // The backend stamped `stamp` between `sent` and `answered` (the local clock).
    void learn(const QDateTime& sent, const QDateTime& answered, const QDateTime& stamp);
    // The same in milliseconds, for a stamp that the backend rounds down to `resolutionMs`.
    void learnMs(qint64 sentMs, qint64 answeredMs, qint64 stampMs, qint64 resolutionMs = 1);
    // Narrows by what another estimate of the same two clocks knows.
    void learn(const BackendClockOffset& other);
    // The offset against a local clock that reads `shiftMs` less than the one it was learned on.
    BackendClockOffset shifted(qint64 shiftMs) const;
    bool isKnown() const { return low_.has_value(); }
    // The most the backend's clock can be ahead; 0 while the clocks agree as far as the replies
    // tell, or before any reply.
    qint64 ms() const;
    QString toText() const;
    void restore(const QString& text);

private:
    void narrow(qint64 low, qint64 high);

    std::optional<qint64> low_;
    std::optional<qint64> high_;
};

} // namespace tallisk
