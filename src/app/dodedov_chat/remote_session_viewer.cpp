#include "app/dodedov_chat/remote_session_viewer.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>

namespace tallisk {

namespace {

std::string s(const QString& text) { return text.toStdString(); }

QString text(const Json& payload, const char* key)
{
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The entries that are maps; anything else counts as an empty list.
QList<Json> mapsOf(const Json& payload, const char* key)
{
    QList<Json> out;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_array())
        return out;
    for (const Json& entry : *it)
        if (entry.is_object())
            out << entry;
    return out;
}

std::optional<qint64> indexOf(const Json& payload)
{
    const auto it = payload.find("index");
    if (it == payload.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

} // namespace

RemoteSessionViewer::RemoteSessionViewer(std::shared_ptr<RemoteControlService> service, QString sessionId, QString ownDeviceId,
                                         Presenter presenter, QObject* parent)
    : QObject(parent), service_(std::move(service)), sessionId_(std::move(sessionId)), ownDeviceId_(std::move(ownDeviceId)),
      presenter_(std::move(presenter)), connectTimer_(new QTimer(this))
{
    connectTimer_->setSingleShot(true);
    connect(connectTimer_, &QTimer::timeout, this, [this] {
        if (connected_)
            return;
        timedOut_ = true;
        Q_EMIT changed();
    });
}

RemoteSessionViewer::~RemoteSessionViewer()
{
    connectTimer_->stop();
    disconnect(subscription_);
    queue_.clear();
    if (active_) {
        const QString id = text(*active_, "request_id");
        active_.reset();
        Q_EMIT cardWithdrawn(id);
    }
    if (started_ && service_)
        send(QStringLiteral("detach"), Json::object());
}

void RemoteSessionViewer::send(const QString& type, Json fields)
{
    fields["session_id"] = s(sessionId_);
    fields["from"] = s(ownDeviceId_);
    spawnDetached(service_->sendSignal(type, std::move(fields)), "remote viewer send");
}

void RemoteSessionViewer::start()
{
    if (started_ || !service_)
        return;
    started_ = true;
    subscription_ = connect(service_.get(), &RemoteControlService::signalReceived, this, &RemoteSessionViewer::onSignal);
    send(QStringLiteral("attach"), Json::object());
    connectTimer_->start(kConnectTimeoutMs);
}

void RemoteSessionViewer::sendInput(const QString& typed)
{
    const QString trimmed = typed.trimmed();
    if (trimmed.isEmpty() || !started_)
        return;
    send(QStringLiteral("input"), Json{{"text", s(trimmed)}});
}

void RemoteSessionViewer::cancelTurn()
{
    if (started_)
        send(QStringLiteral("cancel_turn"), Json::object());
}

std::optional<QString> RemoteSessionViewer::activeRequestId() const
{
    return active_ ? std::optional<QString>(text(*active_, "request_id")) : std::nullopt;
}

bool RemoteSessionViewer::forMe(const Json& payload) const
{
    if (text(payload, "session_id") != sessionId_)
        return false;
    const auto to = payload.find("to");
    if (to == payload.end() || !to->is_string())
        return false;
    const QString target = QString::fromStdString(to->get<std::string>());
    return target.isEmpty() || target == ownDeviceId_;
}

void RemoteSessionViewer::onSignal(const RemoteSignal& signal)
{
    const Json& p = signal.payload;
    if (!forMe(p))
        return;
    if (signal.type == QLatin1String("snapshot")) {
        const QString from = text(p, "from");
        if (!from.isEmpty()) {
            if (host_ && *host_ != from)
                return;
            host_ = from;
        }
        messages_ = mapsOf(p, "messages");
        baseIndex_ = indexOf(p).value_or(0);
        connected_ = true;
        Q_EMIT changed();
    } else if (signal.type == QLatin1String("delta")) {
        const QList<Json> added = mapsOf(p, "messages");
        if (const std::optional<qint64> index = indexOf(p)) {
            const qint64 local = *index - baseIndex_;
            if (local >= 0 && local < messages_.size())
                messages_.resize(local);
        }
        messages_ << added;
        Q_EMIT changed();
    } else if (signal.type == QLatin1String("busy")) {
        Q_EMIT notice(text(p, "reason") == QLatin1String("foreign_session")
                          ? I18N_NOOP(QStringLiteral("This conversation does not belong to the remote device"))
                          : I18N_NOOP(QStringLiteral("The remote device is busy. Try again later.")));
    } else if (signal.type == QLatin1String("permission_card")) {
        enqueuePermission(p);
    } else if (signal.type == QLatin1String("permission_card_removed")) {
        removePermission(p);
    }
}

std::optional<QString> RemoteSessionViewer::permissionRequestId(const Json& payload)
{
    const QString requestId = text(payload, "request_id");
    const QString from = text(payload, "from");
    if (requestId.isEmpty() || from.isEmpty() || from == ownDeviceId_)
        return std::nullopt;
    if (host_ && *host_ != from)
        return std::nullopt;
    host_ = from;
    return requestId;
}

void RemoteSessionViewer::enqueuePermission(const Json& payload)
{
    const std::optional<QString> id = permissionRequestId(payload);
    if (!id || resolved_.contains(*id) || activeRequestId() == id)
        return;
    for (const Json& queued : std::as_const(queue_))
        if (text(queued, "request_id") == *id)
            return;
    const QString kind = text(payload, "kind");
    if (kind != QLatin1String("confirm") && kind != QLatin1String("choice"))
        return;
    queue_ << payload;
    if (!draining_)
        tasks_.spawn([this] { return drainPermissions(); }, "remote viewer cards");
}

void RemoteSessionViewer::removePermission(const Json& payload)
{
    const std::optional<QString> id = permissionRequestId(payload);
    if (!id)
        return;
    resolved_.insert(*id);
    queue_.removeIf([&](const Json& card) { return text(card, "request_id") == *id; });
    if (activeRequestId() == id)
        Q_EMIT cardWithdrawn(*id);
}

Task<void> RemoteSessionViewer::drainPermissions()
{
    if (draining_)
        co_return;
    draining_ = true;
    std::exception_ptr failure;
    try {
        while (!queue_.isEmpty()) {
            Json card = queue_.takeFirst();
            if (resolved_.contains(text(card, "request_id")))
                continue;
            active_ = card;
            std::exception_ptr cardFailure;
            try {
                co_await showPermissionCard(card);
            } catch (...) {
                cardFailure = std::current_exception();
            }
            active_.reset();
            if (cardFailure)
                std::rethrow_exception(cardFailure);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    draining_ = false;
    if (failure)
        std::rethrow_exception(failure);
}

bool RemoteSessionViewer::permissionIsActive(const QString& requestId) const
{
    return activeRequestId() == requestId && !resolved_.contains(requestId);
}

Task<void> RemoteSessionViewer::showPermissionCard(Json card)
{
    if (!service_)
        co_return;
    const QString requestId = text(card, "request_id");
    Json resolution{{"request_id", s(requestId)}, {"to", card["from"]}, {"kind", card["kind"]}};
    if (text(card, "kind") == QLatin1String("confirm")) {
        std::optional<Json> answer;
        if (presenter_)
            answer = co_await presenter_(card);
        const bool allow = answer && answer->is_boolean() && answer->get<bool>();
        resolution["choice"] = allow ? "allow" : "deny";
    } else {
        std::optional<Json> answers;
        if (presenter_ && !mapsOf(card, "questions").isEmpty())
            answers = co_await presenter_(card);
        const bool given = answers && answers->is_object();
        resolution["dismissed"] = !given;
        if (given)
            resolution["answers"] = *answers;
    }
    // A card withdrawn while it was shown sends nothing.
    if (!permissionIsActive(requestId))
        co_return;
    resolved_.insert(requestId);
    send(QStringLiteral("permission_resolution"), std::move(resolution));
}

QString RemoteSessionViewer::permissionLabel(const QString& label)
{
    static const QList<std::pair<QStringList, QString>> known = {
        {{QStringLiteral("拒绝"), QStringLiteral("Reject")}, I18N_NOOP(QStringLiteral("Reject"))},
        {{QStringLiteral("取消"), QStringLiteral("Cancel")}, I18N_NOOP(QStringLiteral("Cancel"))},
        {{QStringLiteral("确认"), QStringLiteral("Confirm")}, I18N_NOOP(QStringLiteral("Confirm"))},
        {{QStringLiteral("允许"), QStringLiteral("Allow")}, I18N_NOOP(QStringLiteral("Allow"))},
        {{QStringLiteral("本次允许"), QStringLiteral("允许一次"), QStringLiteral("Allow once")}, I18N_NOOP(QStringLiteral("Allow once"))},
        {{QStringLiteral("开始实现"), QStringLiteral("Start implementation")}, I18N_NOOP(QStringLiteral("Start implementation"))},
        {{QStringLiteral("继续规划"), QStringLiteral("Continue planning")}, I18N_NOOP(QStringLiteral("Continue planning"))},
    };
    for (const auto& [forms, shown] : known)
        if (forms.contains(label))
            return shown;
    return label;
}

} // namespace tallisk
