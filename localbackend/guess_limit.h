#pragma once

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QString>

namespace tallisk::localbackend {

// Wrong passwords, counted per account and per client: past a limit within the window further
// tries are refused for the window, and each lockout of the same key lasts twice the one before,
// up to sixteen windows, so guessing costs the guesser time rather than the server work.
class GuessLimit {
public:
    GuessLimit(int perAccount, int perClient, int windowMs) : perAccount_(perAccount), perClient_(perClient), windowMs_(windowMs) {}

    // How long until either key may try again; 0: it may now.
    qint64 waitMs(const QString& account, const QString& client) const;
    void failed(const QString& account, const QString& client);
    // The account's owner got in: its own count starts again (the client's stays).
    void succeeded(const QString& account);

private:
    struct Tally {
        int failures = 0;
        QElapsedTimer first;
        int lockouts = 0;
        QDeadlineTimer lockedUntil;
    };
    void count(QHash<QString, Tally>& tallies, const QString& key, int limit);
    static qint64 wait(const QHash<QString, Tally>& tallies, const QString& key);

    int perAccount_;
    int perClient_;
    int windowMs_;
    QHash<QString, Tally> accounts_;
    QHash<QString, Tally> clients_;
};

} // namespace tallisk::localbackend
