#pragma once

#include "services/sync/remote_control_service.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class DelayTimer;
struct ShownText;
struct ShownTextArg;

// The viewer side of remote control: follows a conversation that runs on another desktop of
// the user, sends typed text and stops into it and answers its permission cards, one at a time.
class RemoteSessionViewer : public QObject {
    Q_OBJECT
public:
    // Shows one card and gives the user's answer: for "confirm" a boolean (true allows), for
    // "choice" the answers, a map of question to chosen label; none when the card was closed
    // without an answer or withdrawn (see cardWithdrawn).
    using Presenter = std::function<Task<std::optional<Json>>(Json card)>;

    static constexpr int kConnectTimeoutMs = 5000;
    // How long typed text waits for the host to say it took it before the user is told it did not.
    static constexpr int kInputTakenTimeoutMs = 10000;

    // hostDeviceId: the desktop that holds the conversation. Signals go to it alone and only its
    // answers count; empty when not known, and then the first desktop that sends a snapshot binds.
    RemoteSessionViewer(std::shared_ptr<RemoteControlService> service, QString sessionId, QString ownDeviceId, QString hostDeviceId,
                        Presenter presenter, QObject* parent = nullptr);
    // Sends "detach"; no answer goes out for a card that was open or queued.
    ~RemoteSessionViewer() override;

    // Subscribes, sends "attach" and starts the connect timer.
    void start();
    void sendInput(const QString& text);
    void cancelTurn();

    const QString& sessionId() const { return sessionId_; }
    const QList<Json>& messages() const { return messages_; }
    qsizetype baseIndex() const { return baseIndex_; }
    bool isConnected() const { return connected_; }
    bool isTimedOut() const { return timedOut_; }
    const std::optional<QString>& hostDeviceId() const { return host_; }
    std::optional<QString> activeRequestId() const;
    qsizetype queuedCards() const { return queue_.size(); }
    // Typed texts the host has not yet said it took.
    qsizetype waitingInputs() const { return waiting_.size(); }

    void onSignal(const RemoteSignal& signal);

    // Button labels of a card, Chinese or English, as shown.
    static QString permissionLabel(const QString& label);

Q_SIGNALS:
    void changed();
    // A text for an information toast.
    void notice(const tallisk::ShownText& text);
    // The host withdrew the card whose dialog is open: close it without an answer.
    void cardWithdrawn(const QString& requestId);
    // Control of others was turned off: the viewer let the host go and sends nothing more.
    void ended();

private:
    bool forMe(const Json& payload) const;
    // Whether the sending desktop is the host, binding it when none is yet.
    bool fromHost(const Json& payload, bool binds);
    ShownTextArg hostName() const;
    void inputNotTaken(const QString& inputId);
    void endWaiting();
    void leave();
    // No answer goes out for a card that was open or queued.
    void withdrawCards();
    std::optional<QString> permissionRequestId(const Json& payload);
    void enqueuePermission(const Json& payload);
    void removePermission(const Json& payload);
    Task<void> drainPermissions();
    Task<void> showPermissionCard(Json card);
    bool permissionIsActive(const QString& requestId) const;
    void send(const QString& type, Json fields);

    std::shared_ptr<RemoteControlService> service_;
    QString sessionId_;
    QString ownDeviceId_;
    QString expectedHost_;
    Presenter presenter_;
    bool hostOnline_ = false;
    QHash<QString, DelayTimer*> waiting_;
    bool started_ = false;
    QMetaObject::Connection subscription_;
    QMetaObject::Connection presenceSubscription_;
    QMetaObject::Connection leavingSubscription_;
    QMetaObject::Connection rejoinSubscription_;
    QMetaObject::Connection endSubscription_;
    DelayTimer* connectTimer_ = nullptr;
    QList<Json> messages_;
    qsizetype baseIndex_ = 0;
    bool connected_ = false;
    bool timedOut_ = false;
    std::optional<QString> host_;
    QList<Json> queue_;
    QSet<QString> resolved_;
    std::optional<Json> active_;
    bool draining_ = false;
    TaskScope tasks_;
};

} // namespace tallisk
