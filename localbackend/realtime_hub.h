#pragma once

#include "localbackend/http/byte_budget.h"
#include "localbackend/local_backend.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>

#include <QtNetwork/QTcpSocket>

#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace tallisk::localbackend {

// A change listener's filter "column=op.value", read once at join: matching a change compares
// values and reads no text.
struct ChangeFilter {
    enum class Op { All, None, Eq, Neq, Lt, Lte, Gt, Gte, In };
    Op op = Op::All;
    QString column;
    QStringList texts;       // the values as sent, for a listener on every table
    std::vector<Json> wants; // the values as stored, when the listener names its table
    bool converted = false;
};

// Realtime channels over WebSocket (the Phoenix channel protocol, JSON frames in both the
// object and the array form): row changes, broadcast and presence. A private channel admits
// only the signed-in user it belongs to, and it is apart from the public one of the same name.
class RealtimeHub : public QObject {
    Q_OBJECT
public:
    // A message longer than this, in bytes as it came, is answered with an error and its socket
    // closed.
    static constexpr quint64 kMaxIncomingMessageBytes = 4 * 1024 * 1024;
    // What one socket's channels may keep: clients join a few topics with short refs and keys,
    // so a join or track past these is refused with the reason.
    static constexpr int kMaxChannelsPerSocket = 100;
    static constexpr int kMaxBindingsPerJoin = 64;
    static constexpr qsizetype kMaxRefBytes = 256;
    static constexpr qsizetype kMaxTopicBytes = 512;
    static constexpr qsizetype kMaxPresenceKeyBytes = 512;
    static constexpr qsizetype kMaxPresenceMetaBytes = 64 * 1024;
    // A change listener's filter is a column and one value or a short `in` list of them.
    static constexpr qsizetype kMaxFilterBytes = 4096;
    static constexpr qsizetype kMaxFilterValues = 100;
    // All of one socket's memberships together, counted against the server's byte budget.
    static constexpr qint64 kKeptBytesPerSocket = 1024 * 1024;

    RealtimeHub(LocalBackend* backend, QObject* parent = nullptr);
    ~RealtimeHub() override;

    void takeConnection(QTcpSocket* socket);
    void publishChange(const TableDef& table, const QString& type, const Json& newRow, const Json& oldRow);

private:
    struct Binding {
        qint64 id;
        QString event;
        QString schema;
        QString table;
        QString filter;
        ChangeFilter parsed;
    };
    struct Membership {
        QString topic;
        Json joinRef;
        Caller caller;
        bool isPrivate = false;
        QList<Binding> bindings;
        qint64 bindingBytes = 0;
        bool broadcastSelf = false;
        bool broadcastAck = false;
        QString presenceKey;
        Json presenceMeta;  // null while not tracked
    };
    struct Peer {
        QWebSocket* socket = nullptr;
        QPointer<QTcpSocket> tcp; // what the WebSocket was made from
        bool arrays = false;
        bool dropped = false; // being closed: nothing more is queued for it
        Caller caller;
        QList<Membership> channels;
        http::ByteBudget::Share queued; // its unsent frames, pongs included
        // What Qt holds of the peer's frames before they are whole: bytes not yet taken from the
        // socket and the earlier frames of a message in parts.
        http::ByteBudget::Share incoming;
        // The same bytes within the share all peers' unfinished frames have together.
        http::ByteBudget::Share incomingPooled;
        qint64 partBytes = 0;
        // The message coming now, in bytes as received; past the limit it is refused whole.
        qint64 messageBytes = 0;
        bool oversize = false;
        // What its memberships keep, against the server's budget.
        http::ByteBudget::Share kept;
        // Whose sockets it counts among: the user whose token joined it, or none yet.
        QString account;
        bool uncapped = false; // made with the service key
        quint64 serial = 0;    // order of arrival: the oldest of an account gives its place
        QDeadlineTimer joinGrace;
    };

    void onConnection();
    void onMessage(Peer* peer, const QString& text);
    void join(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const Json& payload);
    void presence(Peer* peer, Membership* m, const Json& ref, const QString& topic, const Json& payload);
    void onGone(Peer* peer);
    // A frame of the message coming; false once the message is past the limit (answered and
    // the socket closing).
    bool countFrame(Peer* peer, qint64 bytes, bool last);
    // Counts what the peer's memberships keep, with `extra` more about to be kept; false when that
    // passes its share.
    bool chargeKept(Peer* peer, qint64 extra = 0);
    // Closes the peer's socket once the current pass over the peers is done.
    void drop(Peer* peer, const QString& reason, bool discardQueue);
    // Counts the peer's unsent frames and more about to be queued; a peer past its cap or the
    // server's budget is dropped with its queue, and false.
    bool charge(Peer* peer, qint64 more);
    // Counts what Qt holds of the peer's frames still coming; a peer past its cap or the
    // server's budget is dropped.
    void chargeIncoming(Peer* peer);
    // Counts the peer among the account's sockets (empty: the sockets no user's token joined);
    // past the account's cap its oldest other socket is closed.
    void place(Peer* peer, const QString& account);
    // Past the cap of sockets no token joined, the oldest of those past their grace are closed.
    void trimUnjoined();
    void send(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const QString& event, const Json& payload);
    // A payload serialised once for every peer it goes to.
    void sendText(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const QString& event, const QString& payload);
    void reply(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const QString& status, const Json& response);
    void presenceDiff(const QString& topic, bool isPrivate, const Json& joins, const Json& leaves);
    Membership* membership(Peer* peer, const QString& topic);
    // The peer's membership of that topic on the same side (private or public) as m.
    Membership* fellow(Peer* peer, const QString& topic, bool isPrivate);
    void leave(Peer* peer, const QString& topic);
    // Ends every membership whose caller signed out or whose token ran out since it joined, so
    // nothing more reaches it until it joins again with a token that holds.
    void endLapsedMemberships();

    LocalBackend* backend_;
    QWebSocketServer* server_;
    QList<Peer*> peers_;
    // Sockets handed over whose WebSocket has not come yet, by peer port.
    QHash<quint16, QPointer<QTcpSocket>> unclaimed_;
    qint64 nextBindingId_ = 1;
    quint64 nextSerial_ = 1;
    // What every peer's frames still coming may hold together: a quarter of the server's budget,
    // so that sockets pouring frames that never end cannot leave requests without room.
    std::shared_ptr<http::ByteBudget> incomingPool_;
};

} // namespace tallisk::localbackend
