/*
 * Reads a user's credit balance and billing ledger from the backend and turns loosely typed JSON
 * rows into checked values and display text. The balance is live: a timer, pushed row changes and
 * an initial read all feed one notifier, and a shared counter decides which result is newest. The
 * ledger is fetched in pages on request. The providers at the end tie both to the signed-in user,
 * settling on no balance and an empty ledger when there is none.
 */
#include "app/state/credits_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/preference_providers.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_realtime.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimeZone>
#include <QtCore/QTimer>

#include <cmath>
#include <limits>

namespace tallisk {

namespace {

const QString kBalances = QStringLiteral("user_balances");
const QString kLedger = QStringLiteral("billing_ledger");
// Has to name the columns LedgerEntry::fromRow reads: without amount or credits_after each row
// would throw, while a missing optional column would just leave its field unset.
const QString kLedgerColumns = QStringLiteral("id,type,amount,credits_after,model_id,session_id,tokens_in,tokens_out,meta,created_at");

[[noreturn]] void invalidAmount()
{
    throw FormatError(QStringLiteral("Invalid credit amount"));
}

// The absolute value with exactly two decimals; exponent forms (10^21 and up) written out in full.
QString fixedTwo(double magnitude)
{
    if (magnitude < 1e21)
        return QString::number(magnitude, 'f', 2);
    // The shortest form has at most 17 significant digits, fewer than the 22 or more needed here,
    // so zeros fill the rest. For 1.5e+21 the digits are "15" and the exponent 21, giving 15
    // followed by 20 zeros, then ".00".
    const QString shortest = QString::number(magnitude, 'e', QLocale::FloatingPointShortest);
    const qsizetype e = shortest.indexOf(u'e');
    QString digits = shortest.left(e).remove(u'.');
    const int exponent = shortest.mid(e + 1).toInt();
    while (digits.size() < exponent + 1)
        digits.append(u'0');
    return digits + QStringLiteral(".00");
}

// A whole number of a row: numbers truncated; none for null or absent, and for other types.
std::optional<qint64> wholeNumber(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number())
        return std::nullopt;
    // Checked before the signed conversion below, which would turn a larger unsigned value into a
    // wrong number without an error.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        throw FormatError(QStringLiteral("Invalid ledger number"));
    if (it->is_number_integer())
        return it->get<qint64>();
    // Truncation goes toward zero: 12.9 gives 12 and -12.9 gives -12.
    const double d = std::trunc(it->get<double>());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        throw FormatError(QStringLiteral("Invalid ledger number"));
    return static_cast<qint64>(d);
}

std::optional<QString> textOf(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// An absent key reads as JSON null, so callers handle both alike: parseCredits rejects it, and
// meta stays unset. The null is static because a reference is returned; otherwise the reference
// points into the row and is valid only as long as the row is.
const Json& field(const Json& row, const char* key)
{
    static const Json none;
    const auto it = row.find(key);
    return it == row.end() ? none : *it;
}

// Tries the form with milliseconds first, then the plain one. Absent or unreadable text gives the
// epoch in UTC instead of an error, so a bad time does not fail a ledger page.
QDateTime timeOf(const std::optional<QString>& text)
{
    QDateTime t;
    if (text) {
        t = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (!t.isValid())
            t = QDateTime::fromString(*text, Qt::ISODate);
    }
    return t.isValid() ? t.toUTC() : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

} // namespace

QString formatCredits(double amount)
{
    if (std::isnan(amount))
        amount = 0;
    // Infinity is shown as the largest finite double, since the grouping below needs plain digits.
    const QString text = fixedTwo(std::isinf(amount) ? std::numeric_limits<double>::max() : std::fabs(amount));
    const qsizetype point = text.indexOf(u'.');
    QString whole = text.left(point);
    // Works from the right so that earlier positions stay valid: "1234567" gets a comma at 4, then
    // at 1, and becomes "1,234,567". Three digits or fewer skip the loop.
    for (qsizetype i = whole.size() - 3; i > 0; i -= 3)
        whole.insert(i, u',');
    // The rounded text decides, not the amount: -0.004 becomes "0.00" and gets no minus.
    const QString sign = amount < 0 && text != QLatin1String("0.00") ? QStringLiteral("-") : QString();
    return sign + whole + text.mid(point);
}

double parseCredits(const Json& value)
{
    double d = 0;
    if (value.is_number()) {
        d = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        d = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            invalidAmount();
    } else {
        invalidAmount();
    }
    // Text such as "inf" or "nan" converts successfully, so it has to be caught here.
    if (!std::isfinite(d))
        invalidAmount();
    return d;
}

CreditBalance CreditBalance::fromRow(const Json& row)
{
    if (!row.is_object())
        invalidAmount();
    return CreditBalance{parseCredits(field(row, "credits"))};
}

BalanceStream::BalanceStream(BackendClient* backend, std::optional<QString> userId, int refreshMs)
    : AsyncNotifier<std::optional<CreditBalance>>(userId && backend ? AsyncValue<std::optional<CreditBalance>>::loading()
                                                                    : AsyncValue<std::optional<CreditBalance>>::data(std::nullopt)),
      backend_(backend), userId_(userId.value_or(QString()))
{
    // Without a user or backend the state is already settled on no balance; channel_ and timer_
    // stay null, which the destructor allows for.
    if (!userId || !backend)
        return;
    channel_ = backend->realtime().channel(QStringLiteral("balance-") + userId_);
    channel_->onRowChange(QStringLiteral("*"), kBalances, QStringLiteral("user_id=eq.") + userId_, [this](const Json& change) {
        // A read that began before this change is older than it, whatever the change was.
        applied_ = ++stamp_;
        // A row the channel could not carry is read anew.
        if (change.contains("errors")) {
            // The stamp was raised above, so this read gets a higher one and is accepted. With
            // stamp_ at 4, the change sets both counters to 5: a read begun as 4 is dropped, and
            // this one starts as 6.
            scope_.spawn([this] { return read(); }, "balance read");
            return;
        }
        // A delete has no new row and changes nothing shown.
        const auto it = change.find("new");
        if (it != change.end() && it->is_object() && !it->empty())
            add(*it);
    });
    // Subscribing comes before the first read, so a change pushed while that read is under way
    // outranks its answer.
    channel_->subscribe();
    timer_ = new QTimer(this);
    timer_->setInterval(refreshMs);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { scope_.spawn([this] { return read(); }, "balance read"); });
    timer_->start();
    scope_.spawn([this] { return read(); }, "balance read");
}

BalanceStream::~BalanceStream()
{
    // The timer and channel callbacks use this object, so both are detached here, and reads under
    // way are cancelled. The backend may already be gone, in which case its pointer is null and
    // there is no channel to remove.
    if (timer_)
        timer_->stop();
    scope_.cancel();
    if (backend_ && channel_)
        backend_->realtime().removeChannel(channel_);
}

// Takes rows from both pushes and reads. An unreadable row becomes an error state that carries the
// previous value along. After an error the same balance is set again, because the equality check
// applies to the data state alone; that is how the error clears.
void BalanceStream::add(const Json& row)
{
    try {
        const CreditBalance balance = CreditBalance::fromRow(row);
        // Every re-read brings the same row; only a change is news to the screens.
        if (value().kind == AsyncValue<std::optional<CreditBalance>>::Kind::data && value().value == std::optional(std::optional(balance)))
            return;
        set(AsyncValue<std::optional<CreditBalance>>::data(balance));
    } catch (const FormatError&) {
        set(AsyncValue<std::optional<CreditBalance>>::failure(std::current_exception(), value().value));
    }
}

Task<void> BalanceStream::read()
{
    co_await scope_.enter();
    if (!backend_)
        co_return;
    // Taken before the query starts, so it orders reads by when they began and not by when they
    // answer. If reads 3 and 4 overlap and 4 answers first, applied_ is 4 and the answer of 3 is
    // dropped.
    const quint64 mine = ++stamp_;
    try {
        BackendQuery query = backend_->from(kBalances);
        query.select(QStringLiteral("credits")).eq(QStringLiteral("user_id"), userId_.toStdString()).limit(1).maybeSingle();
        const Json row = co_await query.execute();
        if (mine < applied_)
            co_return;
        applied_ = mine;
        // No row yet: the read has settled on no balance; a balance shown is not taken back.
        if (row.is_null()) {
            const bool balanceShown = value().value && *value().value;
            if (!balanceShown && value().kind != AsyncValue<std::optional<CreditBalance>>::Kind::data)
                set(AsyncValue<std::optional<CreditBalance>>::data(std::nullopt));
            co_return;
        }
        add(row);
    } catch (const CancelledError&) {
        // Cancellation is passed on so that it does not show up as a failed read.
        throw;
    } catch (...) {
        // A late failure is dropped like a late answer; otherwise it would put an error over a
        // newer balance.
        if (mine < applied_)
            co_return;
        applied_ = mine;
        set(AsyncValue<std::optional<CreditBalance>>::failure(std::current_exception(), value().value));
    }
}

QString balancePendingNote(const AsyncValue<std::optional<CreditBalance>>& balance)
{
    switch (balance.kind) {
    case AsyncValue<std::optional<CreditBalance>>::Kind::loading: return I(QStringLiteral("Loading…"));
    case AsyncValue<std::optional<CreditBalance>>::Kind::error: return I(QStringLiteral("Could not load the balance. Refresh to try again."));
    case AsyncValue<std::optional<CreditBalance>>::Kind::data: break;
    }
    // Reached for settled data, so callers should ask for this note only when that data holds no
    // balance.
    return I(QStringLiteral("No credit balance on this account yet"));
}

LedgerEntry LedgerEntry::fromRow(const Json& row)
{
    if (!row.is_object())
        throw FormatError(QStringLiteral("Invalid ledger row"));
    LedgerEntry e;
    // A missing id or type falls back to a default, but amount and credits_after must be readable
    // or the row throws.
    e.id = wholeNumber(row, "id").value_or(0);
    e.type = textOf(row, "type").value_or(QStringLiteral("usage"));
    e.amount = parseCredits(field(row, "amount"));
    e.creditsAfter = parseCredits(field(row, "credits_after"));
    e.createdAt = timeOf(textOf(row, "created_at"));
    e.modelId = textOf(row, "model_id");
    e.tokensIn = wholeNumber(row, "tokens_in");
    e.tokensOut = wholeNumber(row, "tokens_out");
    if (const Json& meta = field(row, "meta"); meta.is_object())
        e.meta = meta;
    return e;
}

QString LedgerEntry::formattedAmount() const
{
    const QString text = formatCredits(amount);
    // formatCredits already writes the minus, so only the plus is added here; 0.004 shows as
    // "0.00" without one.
    return amount > 0 && text != QLatin1String("0.00") ? QStringLiteral("+") + text : text;
}

BillingLedgerRepository::BillingLedgerRepository(BackendClient* backend) : backend_(backend) {}

// Pages by id and not by offset: pass the lowest id of the page before, and a page ending at 120
// is followed by ids below 120. Rows added in the meantime do not shift or repeat older ones.
Task<QList<LedgerEntry>> BillingLedgerRepository::fetch(QString userId, std::optional<qint64> beforeId)
{
    if (!backend_)
        throw StateError(QStringLiteral("no backend client"));
    BackendQuery query = backend_->from(kLedger);
    query.select(kLedgerColumns).eq(QStringLiteral("user_id"), userId.toStdString());
    if (beforeId)
        query.lt(QStringLiteral("id"), *beforeId);
    query.order(QStringLiteral("id"), false).limit(kPageSize);
    const Json rows = co_await query.execute();
    if (!rows.is_array())
        throw FormatError(QStringLiteral("Invalid ledger page"));
    QList<LedgerEntry> out;
    out.reserve(qsizetype(rows.size()));
    for (const Json& row : rows)
        out.append(LedgerEntry::fromRow(row));
    co_return out;
}

ShowTopBarCreditsNotifier::ShowTopBarCreditsNotifier() : Notifier<bool>(ShowTopBarCreditsStore::enabled()) {}

Task<void> ShowTopBarCreditsNotifier::update(bool shown)
{
    co_await ShowTopBarCreditsStore::update(shown);
    set(shown);
}

const Provider<BalanceStream> balanceStreamProvider(QStringLiteral("balanceStreamProvider"), [](StateContainer& c) {
    // The user id is tracked while the client is just read: the stream belongs to one user, whose
    // id is fixed in its channel name and row filter.
    const std::optional<QString> user = c.track(currentUserIdProvider).value();
    return BalanceStream(c.read(supabaseClientProvider), user);
});

const Provider<ShowTopBarCreditsNotifier> showTopBarCreditsProvider(QStringLiteral("showTopBarCreditsProvider"),
                                                                    [](StateContainer&) { return ShowTopBarCreditsNotifier(); });

const Provider<std::shared_ptr<BillingLedgerRepository>> billingLedgerRepositoryProvider(
    QStringLiteral("billingLedgerRepositoryProvider"),
    [](StateContainer& c) { return std::make_shared<BillingLedgerRepository>(c.read(supabaseClientProvider)); });

const Provider<AsyncNotifier<QList<LedgerEntry>>> billingLedgerProvider(QStringLiteral("billingLedgerProvider"), [](StateContainer& c) {
    const std::optional<QString> user = c.track(currentUserIdProvider).value();
    // Signed out is a settled empty list, not a loading state, so no request is made.
    if (!user)
        return AsyncNotifier<QList<LedgerEntry>>(AsyncValue<QList<LedgerEntry>>::data({}));
    std::shared_ptr<BillingLedgerRepository> repository = c.read(billingLedgerRepositoryProvider);
    // The loader captures its own copies of the repository pointer and the id, so it does not
    // depend on this function's locals. Calling fetch without beforeId gives the newest page.
    return loadAsync<QList<LedgerEntry>>(c, billingLedgerProvider, [repository, id = *user] { return repository->fetch(id); });
});

} // namespace tallisk
