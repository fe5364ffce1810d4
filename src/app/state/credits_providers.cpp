#include "app/state/credits_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/preference_providers.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_realtime.h"
#include "utils/error.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>

namespace tallisk {

namespace {
const QString kTable = QStringLiteral("user_balances");
} // namespace

std::optional<CreditBalance> BalanceStream::fromRow(const Json& row)
{
    if (!row.is_object())
        return std::nullopt;
    const auto it = row.find("credits");
    if (it == row.end() || !it->is_number())
        return std::nullopt;
    return CreditBalance{it->get<double>()};
}

BalanceStream::BalanceStream(BackendClient* backend, std::optional<QString> userId)
    : AsyncNotifier<std::optional<CreditBalance>>(userId && backend ? AsyncValue<std::optional<CreditBalance>>::loading()
                                                                    : AsyncValue<std::optional<CreditBalance>>::data(std::nullopt)),
      backend_(backend), userId_(userId.value_or(QString()))
{
    if (!userId || !backend)
        return;
    channel_ = backend->realtime().channel(QStringLiteral("balance-") + userId_);
    channel_->onRowChange(QStringLiteral("*"), kTable, QStringLiteral("user_id=eq.") + userId_, [this](const Json& change) {
        const auto it = change.find("new");
        if (it != change.end() && it->is_object() && !it->empty())
            set(AsyncValue<std::optional<CreditBalance>>::data(fromRow(*it)));
        else
            set(AsyncValue<std::optional<CreditBalance>>::data(std::nullopt));
    });
    channel_->subscribe();
    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { scope_.spawn([this] { return read(); }, "balance read"); });
    timer_->start();
    scope_.spawn([this] { return read(); }, "balance read");
}

BalanceStream::~BalanceStream()
{
    if (timer_)
        timer_->stop();
    if (backend_ && channel_)
        backend_->realtime().removeChannel(channel_);
}

Task<void> BalanceStream::read()
{
    co_await scope_.enter();
    if (!backend_)
        co_return;
    try {
        BackendQuery query = backend_->from(kTable);
        query.select(QStringLiteral("credits")).eq(QStringLiteral("user_id"), userId_.toStdString()).maybeSingle();
        const Json row = co_await query.execute();
        set(AsyncValue<std::optional<CreditBalance>>::data(fromRow(row)));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        set(AsyncValue<std::optional<CreditBalance>>::failure(std::current_exception(), value().value));
    }
}

const Provider<BalanceStream> balanceStreamProvider(QStringLiteral("balanceStreamProvider"), [](StateContainer& c) {
    const std::optional<QString> user = c.track(currentUserIdProvider).value();
    return BalanceStream(c.read(supabaseClientProvider), user);
});

const Provider<Notifier<bool>> showTopBarCreditsProvider(QStringLiteral("showTopBarCreditsProvider"),
                                                         [](StateContainer&) { return Notifier<bool>(ShowTopBarCreditsStore::enabled()); });

} // namespace tallisk
