#pragma once

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QString>

namespace tallisk::localbackend {

// What each client (its account when a token names one, else its address) has lately cost the
// server's one thread. Each client may spend a burst of that time and then a share of it: one
// client's connections together, however many, cannot hold the thread that serves everyone.
class ClientLedger {
public:
    // A client that spent its burst waits until its debt leaks below it again at kShare of
    // the time passing; one costly query may take the whole burst.
    static constexpr qint64 kBurstMs = 2000;
    static constexpr double kShare = 0.25;
    // Less left than this and the client waits: a request let in has time for a costly step
    // of its size, rather than being cut short as if the step itself were too costly.
    static constexpr qint64 kLeastMs = 500;
    // Kept clients, past which those with nothing owed are forgotten.
    static constexpr int kKeptClients = 4096;

    // Time the client may still spend now; whether it may start a request; if not, how long
    // until it may again.
    qint64 allowanceMs(const QString& client);
    bool admits(const QString& client) { return allowanceMs(client) >= kLeastMs; }
    qint64 retryAfterMs(const QString& client);
    // How long until the client has its whole burst again.
    qint64 wholeBurstAfterMs(const QString& client);
    void charge(const QString& client, qint64 usecs);

    // The work of one request, charged to its client when it ends if it ran a costly step
    // (patterns, containment) or was refused; while it runs, those steps end at costlyDue()
    // instead of running past the client's allowance. Plain work (a write waiting for the
    // database) is not the client's doing and costs it nothing.
    class Work {
    public:
        Work(ClientLedger& ledger, QString client);
        ~Work();
        // Charged whatever it ran, and at least atLeastUsecs: a refusal, which costs the
        // server its answer and, sent again and again, adds up.
        void chargeAlways(qint64 atLeastUsecs = 0)
        {
            always_ = true;
            atLeast_ = atLeastUsecs;
        }
        // A costly step ended at what was left of the client's allowance, not at its own
        // limit: the client is told to wait, since with its whole burst the step may well end.
        bool cutAtAllowance() const;
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

    private:
        ClientLedger& ledger_;
        QString client_;
        QElapsedTimer clock_;
        QDeadlineTimer outer_;
        bool outerCostly_ = false;
        bool outerWhole_ = false;
        bool outerCut_ = false;
        bool always_ = false;
        qint64 atLeast_ = 0;
    };
    // The key of a client known by its address alone.
    static QString peerKey(const QString& peer) { return QStringLiteral("peer:") + peer; }
    // When a costly step under way must end: capMs from now, or sooner when its client's
    // allowance ends sooner.
    class CostlyClock {
    public:
        // Past its end; one that ended at a partial allowance marks its request as cut short.
        bool expired() const;

    private:
        friend class ClientLedger;
        QDeadlineTimer due_;
        bool atAllowance_ = false;
    };
    static CostlyClock costlyDue(int capMs);

private:
    struct Debt {
        qint64 usecs = 0;
        QElapsedTimer since;
    };
    Debt& settle(const QString& client);

    QHash<QString, Debt> debts_;
};

} // namespace tallisk::localbackend
