/*
 * Follows one conversation on a host desktop by trading signals with it through the service.
 * start() subscribes, sends "attach" and arms the connect timer; onSignal() then filters what
 * arrives by session, addressee and sender and turns it into messages, notices or permission
 * cards. Cards wait in queue_ for a single coroutine that shows them through the presenter and
 * sends the answers back. started_ gates typed text and stops, host_ decides whose signals count
 * once it is set, and resolved_ keeps a settled card from being shown or answered again.
 */
#include "app/dodedov_chat/remote_session_viewer.h"

#include "utils/delay_timer.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_text.h"
#include "utils/uuid.h"

namespace tallisk {

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// A missing key and a value of another type both read as an empty string, so callers test only for
// emptiness.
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
    // Drops single entries, not the list: an array of one map and one number gives one entry.
    for (const Json& entry : *it)
        if (entry.is_object())
            out << entry;
    return out;
}

// Gives nothing for a missing index and also for a fraction or a string. The callers differ in
// what that means: a snapshot then starts at 0, a delta is appended.
std::optional<qint64> indexOf(const Json& payload)
{
    const auto it = payload.find("index");
    if (it == payload.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

} // namespace

RemoteSessionViewer::RemoteSessionViewer(std::shared_ptr<RemoteControlService> service, QString sessionId, QString ownDeviceId,
                                         QString hostDeviceId, Presenter presenter, QObject* parent)
    : QObject(parent), service_(std::move(service)), sessionId_(std::move(sessionId)), ownDeviceId_(std::move(ownDeviceId)),
      expectedHost_(std::move(hostDeviceId)), presenter_(std::move(presenter)), connectTimer_(new DelayTimer(this))
{
    // A known host is bound from the start, so no other desktop can pass fromHost(). Otherwise
    // host_ stays unset until a snapshot or a permission signal binds its sender.
    if (!expectedHost_.isEmpty())
        host_ = expectedHost_;
    connectTimer_->setSingleShot(true);
    connect(connectTimer_, &DelayTimer::timeout, this, [this] {
        // The snapshot does not stop the timer, so it can still fire on a connected viewer. After
        // a late snapshot both flags are true, so whoever reads the state has to look at
        // connected_ first.
        if (connected_)
            return;
        timedOut_ = true;
        Q_EMIT changed();
    });
}

RemoteSessionViewer::~RemoteSessionViewer()
{
    // The subscriptions go first, so no signal from the service reaches a viewer that is being
    // taken apart. tasks_ is declared last and therefore destroyed before the other members, which
    // its coroutines use.
    connectTimer_->stop();
    disconnect(subscription_);
    disconnect(presenceSubscription_);
    disconnect(leavingSubscription_);
    disconnect(rejoinSubscription_);
    disconnect(endSubscription_);
    withdrawCards();
    leave();
}

void RemoteSessionViewer::withdrawCards()
{
    // Emptied before the signal below: a presenter that returns because of it lets the drain loop
    // go on, and the loop must find no further card.
    queue_.clear();
    if (active_) {
        // The id is copied and active_ cleared before the signal goes out. If a handler ends the
        // presenter at once, permissionIsActive() already says no, and the missing answer is not
        // sent as a "deny".
        const QString id = text(*active_, "request_id");
        active_.reset();
        Q_EMIT cardWithdrawn(id);
    }
}

// Signing out and then destroying the viewer sends one "detach", since the second call finds
// started_ false. The connections stay, so the handlers that would attach again test started_
// themselves.
void RemoteSessionViewer::leave()
{
    endWaiting();
    if (started_ && service_)
        send(QStringLiteral("detach"), Json::object());
    started_ = false;
}

// Needs a service. Callers either test service_ or rely on started_, which start() sets only when
// there is one.
void RemoteSessionViewer::send(const QString& type, Json fields)
{
    // Letting go is always allowed; anything else only while this device may control others.
    if (type != QLatin1String("detach") && !service_->controlsOthers())
        return;
    fields["session_id"] = s(sessionId_);
    fields["from"] = s(ownDeviceId_);
    // Addressed to the desktop that holds the conversation; the others never act on it.
    if (!expectedHost_.isEmpty() && !fields.contains("to"))
        fields["to"] = s(expectedHost_);
    // Not run in tasks_, so the "detach" sent by the destructor is not bound to a scope that ends
    // with the viewer.
    spawnDetached(service_->sendSignal(type, std::move(fields)), "remote viewer send");
}

void RemoteSessionViewer::start()
{
    if (started_ || !service_)
        return;
    started_ = true;
    // Connected before "attach" goes out at the end, so that a quick reply from the host is not
    // missed.
    subscription_ = connect(service_.get(), &RemoteControlService::signalReceived, this, &RemoteSessionViewer::onSignal);
    // Signing out leaves the channel: the host is told this viewer went.
    leavingSubscription_ = connect(service_.get(), &RemoteControlService::leaving, this, [this] { leave(); });
    // The user turned control of others off: the host is let go and the viewer ends.
    endSubscription_ = connect(service_.get(), &RemoteControlService::controlOfOthersEnded, this, [this] {
        if (!started_)
            return;
        withdrawCards();
        leave();
        Q_EMIT ended();
    });
    // Records the state that the "attach" below already covers. A host online now and in the next
    // presence gets no second "attach"; one that goes offline and returns gets one more.
    hostOnline_ = !expectedHost_.isEmpty() && service_->currentPresence().contains(expectedHost_);
    // The host lets go of viewers that leave the channel; one that comes back attaches again.
    presenceSubscription_ = connect(service_.get(), &RemoteControlService::presence, this, [this](const RemotePresence& online) {
        if (expectedHost_.isEmpty())
            return;
        const bool now = online.contains(expectedHost_);
        if (started_ && now && !hostOnline_)
            send(QStringLiteral("attach"), Json::object());
        hostOnline_ = now;
    });
    // This device's own connection dropped and came back: the host let this viewer go meanwhile.
    rejoinSubscription_ = connect(service_.get(), &RemoteControlService::rejoined, this, [this] {
        if (started_)
            send(QStringLiteral("attach"), Json::object());
    });
    send(QStringLiteral("attach"), Json::object());
    connectTimer_->start(kConnectTimeoutMs);
}

void RemoteSessionViewer::sendInput(const QString& typed)
{
    const QString trimmed = typed.trimmed();
    if (trimmed.isEmpty() || !started_)
        return;
    // Each text has its own id and timer, so two texts sent in a row are confirmed or given up
    // separately. The entry is stored before the signal goes out, so that even an immediate
    // "input_taken" finds it.
    const QString inputId = newUuidV4();
    auto* timer = new DelayTimer(this);
    timer->setSingleShot(true);
    connect(timer, &DelayTimer::timeout, this, [this, inputId] { inputNotTaken(inputId); });
    waiting_.insert(inputId, timer);
    timer->start(kInputTakenTimeoutMs);
    send(QStringLiteral("input"), Json{{"text", s(trimmed)}, {"input_id", s(inputId)}});
}

void RemoteSessionViewer::inputNotTaken(const QString& inputId)
{
    // Taking the entry out settles who speaks: the timeout and "input_taken" both do it, and the
    // later one gets null and stays silent.
    DelayTimer* timer = waiting_.take(inputId);
    if (!timer)
        return;
    // This runs inside the timer's own timeout signal, so the timer must not be deleted directly.
    timer->deleteLater();
    Q_EMIT notice(ShownText{I18N_NOOP(QStringLiteral("Nothing took your message: {device} did not answer")), {hostName()}});
}

// Forgets the waiting texts without a notice for each.
void RemoteSessionViewer::endWaiting()
{
    for (DelayTimer* timer : std::as_const(waiting_)) {
        timer->stop();
        timer->deleteLater();
    }
    waiting_.clear();
}

// Falls back to "Unnamed device" when there is no service, no bound host, or no name for the host
// in the current presence.
ShownTextArg RemoteSessionViewer::hostName() const
{
    if (host_ && service_) {
        const Json entry = service_->currentPresence().value(*host_, Json::object());
        const QString name = text(entry, "name");
        if (!name.isEmpty())
            return ShownTextArg{QStringLiteral("device"), name};
    }
    return ShownTextArg{QStringLiteral("device"), I18N_NOOP(QStringLiteral("Unnamed device")), true};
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
    // Looked up by hand because text() would blur two cases: an empty "to" is meant for everyone
    // and accepted, a missing one is refused.
    const auto to = payload.find("to");
    if (to == payload.end() || !to->is_string())
        return false;
    const QString target = QString::fromStdString(to->get<std::string>());
    return target.isEmpty() || target == ownDeviceId_;
}

bool RemoteSessionViewer::fromHost(const Json& payload, bool binds)
{
    // The transport names the sending desktop; "from" could say anything.
    const QString sender = text(payload, "sender");
    if (sender.isEmpty() || sender == ownDeviceId_)
        return false;
    // Once bound, the host does not change: after a snapshot from A, a snapshot from B is ignored.
    // With nothing bound, signals that may not bind, such as a delta, are refused.
    if (host_)
        return *host_ == sender;
    if (!binds)
        return false;
    host_ = sender;
    return true;
}

void RemoteSessionViewer::onSignal(const RemoteSignal& signal)
{
    const Json& p = signal.payload;
    if (!forMe(p))
        return;
    if (signal.type == QLatin1String("snapshot")) {
        if (!fromHost(p, true))
            return;
        // Replaces the whole list, which also brings the viewer up to date after it attached
        // again. baseIndex_ is the place of the first held message in the host's conversation.
        messages_ = mapsOf(p, "messages");
        baseIndex_ = indexOf(p).value_or(0);
        connected_ = true;
        Q_EMIT changed();
    } else if (signal.type == QLatin1String("delta")) {
        if (!fromHost(p, false))
            return;
        const QList<Json> added = mapsOf(p, "messages");
        // The index says where the added messages begin in the whole conversation, and what is
        // held from there on is replaced. With baseIndex_ 40 and 5 messages, index 43 gives local
        // 3: three stay and the new ones follow. Index 45 gives 5, the size, so nothing is cut.
        if (const std::optional<qint64> index = indexOf(p)) {
            const qint64 local = *index - baseIndex_;
            if (local >= 0 && local < messages_.size())
                messages_.resize(local);
        }
        messages_ << added;
        Q_EMIT changed();
    } else if (signal.type == QLatin1String("input_taken")) {
        if (!fromHost(p, false))
            return;
        // An id that is unknown or has already timed out finds no timer, so no "Sent" follows a
        // notice that nothing took the text.
        if (DelayTimer* timer = waiting_.take(text(p, "input_id"))) {
            timer->stop();
            timer->deleteLater();
            Q_EMIT notice(ShownText{I18N_NOOP(QStringLiteral("Sent to {device}")), {hostName()}});
        }
    } else if (signal.type == QLatin1String("not_here")
               || (signal.type == QLatin1String("busy") && text(p, "reason") == QLatin1String("foreign_session"))) {
        // Older desktops say "busy" for a conversation they do not hold. Without a known host
        // another desktop's "not here" says nothing: the one that holds it may still answer.
        if (!fromHost(p, false))
            return;
        // Otherwise the timer of each waiting text would later add its own notice that the device
        // did not answer.
        endWaiting();
        Q_EMIT notice(ShownText{I18N_NOOP(QStringLiteral("This conversation is not on {device}")), {hostName()}});
    } else if (signal.type == QLatin1String("busy")) {
        // Waiting texts keep their timers here, since a busy host may still take them.
        if (fromHost(p, false))
            Q_EMIT notice(ShownText{I18N_NOOP(QStringLiteral("The remote device is busy. Try again later.")), {}});
    } else if (signal.type == QLatin1String("permission_card")) {
        enqueuePermission(p);
    } else if (signal.type == QLatin1String("permission_card_removed")) {
        removePermission(p);
    }
}

// Both permission signals pass through here, which is why onSignal() does not check their sender.
// Like a snapshot, they may bind a host that is not known yet.
std::optional<QString> RemoteSessionViewer::permissionRequestId(const Json& payload)
{
    const QString requestId = text(payload, "request_id");
    if (requestId.isEmpty() || !fromHost(payload, true))
        return std::nullopt;
    return requestId;
}

void RemoteSessionViewer::enqueuePermission(const Json& payload)
{
    const std::optional<QString> id = permissionRequestId(payload);
    // A card that comes again is dropped whether it is settled, on screen or, as the loop below
    // finds, still queued, so a question is not asked twice.
    if (!id || resolved_.contains(*id) || activeRequestId() == id)
        return;
    for (const Json& queued : std::as_const(queue_))
        if (text(queued, "request_id") == *id)
            return;
    // A card of another kind is left without any answer.
    const QString kind = text(payload, "kind");
    if (kind != QLatin1String("confirm") && kind != QLatin1String("choice"))
        return;
    queue_ << payload;
    // A running drain picks up the new card on its next turn.
    if (!draining_)
        tasks_.spawn([this] { return drainPermissions(); }, "remote viewer cards");
}

void RemoteSessionViewer::removePermission(const Json& payload)
{
    const std::optional<QString> id = permissionRequestId(payload);
    if (!id)
        return;
    // Noted even for a card not seen yet, so that one arriving after its own removal is not shown.
    resolved_.insert(*id);
    queue_.removeIf([&](const Json& card) { return text(card, "request_id") == *id; });
    // active_ stays set until the presenter returns; the entry in resolved_ is what holds back the
    // answer.
    if (activeRequestId() == id)
        Q_EMIT cardWithdrawn(*id);
}

Task<void> RemoteSessionViewer::drainPermissions()
{
    // Several drains can be spawned before the first one runs and sets the flag; the later ones
    // end here.
    if (draining_)
        co_return;
    draining_ = true;
    // Failures are held back until the state is restored. If draining_ stayed true, no later card
    // would start a drain; if active_ stayed set, its card would still count as open.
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

// Either half voids an answer: withdrawCards() clears active_, while removePermission() adds to
// resolved_.
bool RemoteSessionViewer::permissionIsActive(const QString& requestId) const
{
    return activeRequestId() == requestId && !resolved_.contains(requestId);
}

Task<void> RemoteSessionViewer::showPermissionCard(Json card)
{
    if (!service_)
        co_return;
    const QString requestId = text(card, "request_id");
    // Addressed to the bound host, which can be known even when expectedHost_ is empty; send()
    // leaves an existing "to" alone.
    Json resolution{{"request_id", s(requestId)}, {"to", s(host_.value_or(QString()))}, {"kind", card["kind"]}};
    if (text(card, "kind") == QLatin1String("confirm")) {
        std::optional<Json> answer;
        if (presenter_)
            answer = co_await presenter_(card);
        // Only an explicit true allows. A closed dialog, a missing presenter or an answer that is
        // not a boolean all mean "deny".
        const bool allow = answer && answer->is_boolean() && answer->get<bool>();
        resolution["choice"] = allow ? "allow" : "deny";
    } else {
        std::optional<Json> answers;
        // A choice without questions is not shown, but the host still hears that it was dismissed.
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
    // Marked as settled before sending, so the same card coming again is not put to the user a
    // second time.
    resolved_.insert(requestId);
    send(QStringLiteral("permission_resolution"), std::move(resolution));
}

// Compares the whole label and returns the English catalog text, so "允许一次" and "本次允许" both become
// "Allow once". A label not in the table comes back unchanged.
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
