#pragma once

#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class BackendChannel;
class BackendClient;

// An amount with two decimals and thousands separators, without a sign for what rounds to zero.
QString formatCredits(double amount);

// A credit amount of a backend row: a number, or a decimal number as text. Anything else, and
// what is not finite, throws FormatError "Invalid credit amount".
double parseCredits(const Json& value);

// The user's usage credits, from the "credits" of the backend's balance row.
struct CreditBalance {
    static constexpr double kLowBelow = 500;

    double credits = 0;

    // Throws FormatError for an unreadable "credits".
    static CreditBalance fromRow(const Json& row);
    QString formatted() const { return formatCredits(credits); }
    bool isLow() const { return credits > 0 && credits < kLowBelow; }
    bool operator==(const CreditBalance&) const = default;
};

// The signed-in user's balance: read at once and every 15 s, and on every change of its row.
// None without a user and none (settled, not loading) while the user has no row; a failed read
// shows as an error that keeps the last balance until the next read succeeds.
class BalanceStream : public AsyncNotifier<std::optional<CreditBalance>> {
public:
    static constexpr int kRefreshMs = 15000;

    BalanceStream(BackendClient* backend, std::optional<QString> userId, int refreshMs = kRefreshMs);
    ~BalanceStream() override;

private:
    Task<void> read();
    void add(const Json& row);

    QPointer<BackendClient> backend_;
    QString userId_;
    QPointer<BackendChannel> channel_;
    QTimer* timer_ = nullptr;
    // Reads and pushed changes in the order they began; a read that began before the last applied
    // read or push brings an older balance and is dropped.
    quint64 stamp_ = 0;
    quint64 applied_ = 0;
    TaskScope scope_;
};

// One change of the balance in "billing_ledger".
struct LedgerEntry {
    qint64 id = 0;
    QString type = QStringLiteral("usage");
    double amount = 0;
    double creditsAfter = 0;
    QDateTime createdAt;
    std::optional<QString> modelId;
    std::optional<qint64> tokensIn;
    std::optional<qint64> tokensOut;
    std::optional<Json> meta;

    // Throws FormatError for an unreadable amount or balance.
    static LedgerEntry fromRow(const Json& row);
    bool isDebit() const { return type == QLatin1String("usage") || amount < 0; }
    // With "+" for a credit that does not round to zero.
    QString formattedAmount() const;
    bool operator==(const LedgerEntry&) const = default;
};

// The user's ledger, newest first, 50 rows a page.
class BillingLedgerRepository {
public:
    static constexpr int kPageSize = 50;

    explicit BillingLedgerRepository(BackendClient* backend);

    // The page of rows older than beforeId (the newest page without it). One unreadable row
    // fails the page.
    Task<QList<LedgerEntry>> fetch(QString userId, std::optional<qint64> beforeId = std::nullopt);

private:
    QPointer<BackendClient> backend_;
};

// Whether the top bar shows the balance; starts from the store that start-up loaded.
class ShowTopBarCreditsNotifier : public Notifier<bool> {
public:
    ShowTopBarCreditsNotifier();
    // Writes "show_top_bar_credits", then shows the new state; a failed write changes nothing here.
    Task<void> update(bool shown);
};

// What a screen says beside the amount while it has no balance to show: still loading, the read
// failed (Refresh reads again), or the account has no balance yet.
QString balancePendingNote(const AsyncValue<std::optional<CreditBalance>>& balance);

extern const Provider<BalanceStream> balanceStreamProvider;
extern const Provider<ShowTopBarCreditsNotifier> showTopBarCreditsProvider;
extern const Provider<std::shared_ptr<BillingLedgerRepository>> billingLedgerRepositoryProvider;
// The signed-in user's first ledger page; empty when nobody is signed in.
extern const Provider<AsyncNotifier<QList<LedgerEntry>>> billingLedgerProvider;

} // namespace tallisk
