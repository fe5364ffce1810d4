#pragma once

#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>

class QTimer;

namespace tallisk {

class BackendChannel;
class BackendClient;

// The user's usage credits, from the "credits" of the backend's balance row.
struct CreditBalance {
    double credits = 0;
    bool operator==(const CreditBalance&) const = default;
};

// The signed-in user's balance: read at once and every 15 s, and on every change of its row.
// None without a user or without a row; a failed read shows as an error until the next one
// succeeds.
class BalanceStream : public AsyncNotifier<std::optional<CreditBalance>> {
public:
    static constexpr int kRefreshMs = 15000;

    BalanceStream(BackendClient* backend, std::optional<QString> userId);
    ~BalanceStream() override;

    static std::optional<CreditBalance> fromRow(const Json& row);

private:
    Task<void> read();

    QPointer<BackendClient> backend_;
    QString userId_;
    QPointer<BackendChannel> channel_;
    QTimer* timer_ = nullptr;
    TaskScope scope_;
};

extern const Provider<BalanceStream> balanceStreamProvider;
// Whether the top bar shows the balance; loaded at start-up from "show_top_bar_credits".
extern const Provider<Notifier<bool>> showTopBarCreditsProvider;

} // namespace tallisk
