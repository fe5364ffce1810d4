/*
 * Serves channel WebSockets with Phoenix-style frames and passes broadcasts, presence and row
 * changes between them. A TCP socket enters by takeConnection and becomes a peer in onConnection;
 * its messages then run through onMessage to join, leave, presence or broadcast, while
 * publishChange brings in row changes. All of them work on the one list of peers and the
 * memberships each peer holds. Outgoing bytes, incoming bytes and kept state are charged to
 * budgets, and a peer that overruns its queue is dropped. A drop marks the peer at once and
 * removes it on a later turn of the event loop, so a loop over the peers can send without losing
 * one.
 */
#include "localbackend/realtime_hub.h"

#include "localbackend/client_json.h"
#include "utils/json.h"
#include "utils/time.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

#include <utility>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

namespace tallisk::localbackend {

namespace {

// How long a closed socket's peer has to answer the close before the connection is cut.
constexpr int kCloseGraceMs = 2000;

// What Qt may hold of one peer's frames still coming: a frame waiting to be whole in the
// socket, and the frames before it of a message in parts.
constexpr qint64 kIncomingCapBytes = 2 * RealtimeHub::kMaxIncomingMessageBytes + 64 * 1024;

// Bytes of the text as UTF-8, as it came on the wire, without making the copy.
qint64 utf8Bytes(const QString& text)
{
    // Worked by width: "a" is 1, "é" is 2 and "€" is 3, so "aé€" gives 6. An emoji outside the
    // basic plane is two surrogates, 2 + 2 = 4.
    qint64 n = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A surrogate pair is four bytes: two for each half.
        n += u < 0x80 ? 1 : u < 0x800 ? 2 : QChar::isSurrogate(u) ? 2 : 3;
    }
    return n;
}

// What one membership keeps, near enough: its strings and JSON as they are stored, and a
// fixed cost for the entry itself.
qint64 keptBytes(const QString& topic, const Json& joinRef, const QString& presenceKey, const Json& presenceMeta, qint64 bindingBytes)
{
    // Strings count two bytes a character, as QString holds them. A topic of 20 characters with
    // join ref "1" (3 bytes with its quotes), no presence key, no presence and no bindings comes
    // to 256 + 40 + 3 = 299.
    return 256 + 2 * (topic.size() + presenceKey.size()) + qint64(joinRef.dump().size()) + (presenceMeta.is_null() ? 0 : qint64(presenceMeta.dump().size()))
        + bindingBytes;
}

// One frame's text around a payload already serialised, as toJsonText writes the whole frame.
QString frameText(bool arrays, const Json& joinRef, const Json& ref, const QString& topic, const QString& event, const QString& payload)
{
    // Topic and event are client text and need JSON quoting and escaping. The payload is pasted in
    // as it stands, so it must already be valid JSON.
    const QString topicText = toJsonText(Json(topic.toStdString()));
    const QString eventText = toJsonText(Json(event.toStdString()));
    // The array form is positional: join_ref, ref, topic, event, payload, the same order onMessage
    // reads.
    if (arrays)
        return u'[' + toJsonText(joinRef) + u',' + toJsonText(ref) + u',' + topicText + u',' + eventText + u',' + payload + u']';
    return QStringLiteral("{\"topic\":") + topicText + QStringLiteral(",\"event\":") + eventText + QStringLiteral(",\"payload\":") + payload
           + QStringLiteral(",\"ref\":") + toJsonText(ref) + QStringLiteral(",\"join_ref\":") + toJsonText(joinRef) + u'}';
}

// Reads a listener's filter once, refusing one past the bounds with the reason; a filter that
// does not parse is kept and matches nothing. With its table named, the values are stored as the
// table's column holds them.
std::optional<std::string> readFilter(const QString& text, const TableDef* table, ChangeFilter& out)
{
    using Op = ChangeFilter::Op;
    // Anything from an earlier use of out is cleared first. An empty filter text ends here with
    // the default filter.
    out = ChangeFilter();
    if (text.isEmpty())
        return std::nullopt;
    if (text.size() > RealtimeHub::kMaxFilterBytes)
        return "filter too long: at most " + std::to_string(RealtimeHub::kMaxFilterBytes) + " characters";
    // From here on an early return leaves a filter that matches no row; the real operator is set
    // only once the text has been read to its end.
    out.op = Op::None;
    // Only the first "=" and the first "." after it divide the text, so the value may hold both.
    // In "user_seq=gte.10" the "=" is at 8, the column is "user_seq", the operator "gte" and the
    // value "10".
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return std::nullopt;
    const QString expr = text.mid(eq + 1);
    const qsizetype dot = expr.indexOf(QLatin1Char('.'));
    if (dot <= 0)
        return std::nullopt;
    static const QHash<QString, Op> ops{{QStringLiteral("eq"), Op::Eq}, {QStringLiteral("neq"), Op::Neq}, {QStringLiteral("lt"), Op::Lt},
                                        {QStringLiteral("lte"), Op::Lte}, {QStringLiteral("gt"), Op::Gt}, {QStringLiteral("gte"), Op::Gte},
                                        {QStringLiteral("in"), Op::In}};
    const Op op = ops.value(expr.left(dot), Op::None);
    if (op == Op::None)
        return std::nullopt;
    QString value = expr.mid(dot + 1);
    // A list such as "in.(a, b)" loses its brackets, is split at the commas and trimmed, which
    // gives "a" and "b". The other operators take the value exactly as written.
    if (op == Op::In) {
        if (value.startsWith(QLatin1Char('(')) && value.endsWith(QLatin1Char(')')))
            value = value.mid(1, value.size() - 2);
        // Counted before the split: n commas make n + 1 values, so a count equal to the maximum is
        // already one value too many.
        if (value.count(QLatin1Char(',')) >= RealtimeHub::kMaxFilterValues)
            return "filter in list too long: at most " + std::to_string(RealtimeHub::kMaxFilterValues) + " values";
        for (const QString& item : value.split(QLatin1Char(',')))
            out.texts.append(item.trimmed());
    } else {
        out.texts.append(value);
    }
    out.column = text.left(eq);
    out.op = op;
    // Without a named table the column's type is not known yet. The texts are kept then, and
    // filterMatches converts them for the table of the row at hand.
    if (table) {
        // A column the table does not have makes the filter match nothing; it does not refuse the
        // join.
        const ColumnDef* c = table->column(out.column);
        if (!c) {
            out = ChangeFilter();
            out.op = Op::None;
            return std::nullopt;
        }
        for (const QString& t : std::as_const(out.texts)) {
            try {
                out.wants.push_back(filterValue(*c, t));
            } catch (const std::exception&) {
                // The null keeps the value's place, so the other values of an "in" list still
                // work.
                out.wants.push_back(Json()); // compares with nothing
            }
        }
        // The converted values replace the texts, and the flag tells filterMatches which of the
        // two lists to read.
        out.texts.clear();
        out.converted = true;
    }
    return std::nullopt;
}

// What a read filter keeps, near enough.
qint64 filterBytes(const ChangeFilter& f)
{
    // Counts whichever of the two lists is filled: 32 bytes for an entry plus its text, or plus 16
    // for a value that is not a string.
    qint64 n = 2 * f.column.size();
    for (const QString& t : f.texts)
        n += 32 + 2 * t.size();
    for (const Json& w : f.wants)
        n += 32 + (w.is_string() ? qint64(w.get_ref<const std::string&>().size()) : 16);
    return n;
}

// The read filter against one row.
bool filterMatches(const TableDef& table, const ChangeFilter& f, const Json& row)
{
    using Op = ChangeFilter::Op;
    if (f.op == Op::All)
        return true;
    if (f.op == Op::None)
        return false;
    // A filter read without a named table meets rows of different tables here, and some may lack
    // the column.
    const ColumnDef* c = table.column(f.column);
    if (!c)
        return false;
    // A missing or null value satisfies no operator, not even neq, in line with how SQL compares
    // null.
    auto it = row.find(f.column.toStdString());
    if (it == row.end() || it->is_null())
        return false;
    // The row's value is brought to the column's stored form, the form the wanted values have, so
    // both sides compare alike.
    const Json have = toStored(*c, *it);
    // Gives -1, 0 or 1, or nothing when the two are not both numbers or both strings. "Nothing"
    // has to stay apart from "different", or neq would accept values that cannot be compared.
    auto cmp = [&](const Json& want) -> std::optional<int> {
        if (have.is_number() && want.is_number()) {
            double a = have.get<double>(), b = want.get<double>();
            return a < b ? -1 : a > b ? 1 : 0;
        }
        if (have.is_string() && want.is_string())
            return have.get<std::string>().compare(want.get<std::string>()) < 0 ? -1 : have == want ? 0 : 1;
        return std::nullopt;
    };
    auto valueAt = [&](qsizetype i) -> Json {
        if (f.converted)
            return f.wants[size_t(i)];
        try {
            return filterValue(*c, f.texts[i]);
        } catch (const std::exception&) {
            return Json();
        }
    };
    const qsizetype count = f.converted ? qsizetype(f.wants.size()) : f.texts.size();
    if (f.op == Op::In) {
        // An empty comparison result is not equal to 0, so a value that could not be converted is
        // passed over and the search goes on.
        for (qsizetype i = 0; i < count; ++i)
            if (cmp(valueAt(i)) == 0)
                return true;
        return false;
    }
    // readFilter stores exactly one value for these operators; with another count there is nothing
    // definite to compare.
    if (count != 1)
        return false;
    const auto r = cmp(valueAt(0));
    if (!r)
        return false;
    switch (f.op) {
    case Op::Eq: return *r == 0;
    case Op::Neq: return *r != 0;
    case Op::Lt: return *r < 0;
    case Op::Lte: return *r <= 0;
    case Op::Gt: return *r > 0;
    case Op::Gte: return *r >= 0;
    default: return false;
    }
}

// Whether the caller may join the private topic: it must be the user the topic is named for.
bool ownsPrivateTopic(const Caller& caller, const QString& topic)
{
    // The service role may join a private topic under any name; the name check below is for users.
    if (caller.role == Caller::Role::ServiceRole)
        return true;
    if (caller.role != Caller::Role::Authenticated || caller.userId.isEmpty())
        return false;
    // The rest of the topic must equal the user id in full: "realtime:remote:42" admits user "42",
    // and neither user "4" nor "realtime:remote:42:x" passes.
    static const QString remote = QStringLiteral("realtime:remote:");
    return topic.startsWith(remote) && topic.mid(remote.size()) == caller.userId;
}

// The device a member announced in its presence; empty while it announced none.
QString announcedDevice(const Json& presenceMeta)
{
    return presenceMeta.is_object() ? jsonString(presenceMeta, "device_id") : QString();
}

// The broadcast as its listeners get it: "sender" names the device the sending member announced,
// whatever the message said, and is left out when it announced none, so no member speaks for
// another.
Json withSender(const Json& payload, const Json& senderPresence)
{
    // Works on a copy of the outer payload, whose inner "payload" is the message itself. With
    // device "d1" announced, an inner {"sender":"d2","x":1} goes out as {"sender":"d1","x":1}.
    Json out = payload;
    if (!out.is_object())
        return out;
    auto message = out.find("payload");
    if (message == out.end() || !message->is_object())
        return out;
    const QString device = announcedDevice(senderPresence);
    if (device.isEmpty())
        message->erase("sender");
    else
        (*message)["sender"] = device.toStdString();
    return out;
}

// The row's key, owner and sequence, the columns a client finds the row by; long values are
// left out.
Json keyOf(const TableDef& table, const Json& row)
{
    // A row that is not an object, such as the absent old row of an insert, gives an empty key.
    Json key = Json::object();
    if (!row.is_object())
        return key;
    QStringList names = table.primaryKey;
    // A table may have no owner or reader column. Its name is empty then, and the loop skips it.
    names << table.ownerColumn << table.readerColumn << QStringLiteral("user_seq");
    for (const QString& name : std::as_const(names)) {
        auto it = row.find(name.toStdString());
        if (!name.isEmpty() && it != row.end() && it->dump().size() <= 256)
            key[name.toStdString()] = *it;
    }
    return key;
}

QString columnTypeName(ColumnType t)
{
    // The names are PostgreSQL's own, for the "columns" list of a change frame. A type without a
    // case of its own is reported as text.
    switch (t) {
    case ColumnType::Integer:
        return QStringLiteral("int8");
    case ColumnType::Real:
        return QStringLiteral("float8");
    case ColumnType::Boolean:
        return QStringLiteral("bool");
    case ColumnType::Json:
        return QStringLiteral("jsonb");
    case ColumnType::Timestamp:
        return QStringLiteral("timestamptz");
    default:
        return QStringLiteral("text");
    }
}

} // namespace

// The server is not told to listen on a port here; its connections are handed to it by
// takeConnection.
RealtimeHub::RealtimeHub(LocalBackend* backend, QObject* parent)
    : QObject(parent), backend_(backend), server_(new QWebSocketServer(QStringLiteral("tallisk-backend"), QWebSocketServer::NonSecureMode, this))
{
    connect(server_, &QWebSocketServer::newConnection, this, &RealtimeHub::onConnection);
}

RealtimeHub::~RealtimeHub()
{
    // The WebSockets are children of the server and outlive this loop. Their signals are cut
    // first, so that closing them later does not call back into a hub whose peers are deleted.
    for (Peer* p : std::as_const(peers_)) {
        p->socket->disconnect(this);
        delete p;
    }
}

// The WebSocket does not delete the socket it was made from: its peer does, and one whose
// handshake never made a WebSocket goes once it is closed.
void RealtimeHub::takeConnection(QTcpSocket* socket)
{
    socket->setParent(this);
    const quint16 port = socket->peerPort();
    // The port is what the finished WebSocket still tells about its TCP socket, so onConnection
    // finds the socket by it. It is recorded before the handshake starts, to be there whenever
    // that ends.
    unclaimed_.insert(port, socket);
    // This also runs for a socket already claimed by a peer, which onGone may delete as well; a
    // second deleteLater on one object does nothing more.
    connect(socket, &QTcpSocket::disconnected, this, [this, port, s = QPointer<QTcpSocket>(socket)] {
        if (!s || s->parent() != this)
            return;
        unclaimed_.remove(port);
        s->deleteLater();
    });
    server_->handleConnection(socket);
}

void RealtimeHub::onConnection()
{
    // One signal may stand for several finished handshakes, so the queue is emptied.
    while (QWebSocket* ws = server_->nextPendingConnection()) {
        const QPointer<QTcpSocket> tcp = unclaimed_.take(ws->peerPort());
        QUrlQuery query(ws->requestUrl());
        const QString path = ws->requestUrl().path();
        // The socket opens with a project key, not with a user's token: an authenticated caller is
        // turned away here. Users sign in for each channel, with the access_token of a join.
        auto caller = backend_->callerFromToken(query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8());
        if (!path.startsWith(QLatin1String("/realtime/v1/websocket")) || !caller || caller->role == Caller::Role::Authenticated) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Invalid API key"));
            ws->deleteLater();
            if (tcp)
                tcp->deleteLater();
            continue;
        }
        // Channel frames are small; a peer must not make the server buffer gigabytes for one message.
        // Qt takes up to twice the limit, so that a message just past it is answered with why
        // before the close; the incoming share bounds what that holds.
        ws->setMaxAllowedIncomingFrameSize(2 * kMaxIncomingMessageBytes);
        ws->setMaxAllowedIncomingMessageSize(2 * kMaxIncomingMessageBytes);
        auto* peer = new Peer;
        peer->socket = ws;
        peer->tcp = tcp;
        // Only decides the form of the frames sent to this peer. What it sends is accepted in
        // either form.
        peer->arrays = query.queryItemValue(QStringLiteral("vsn")).startsWith(QLatin1String("2."));
        peer->caller = *caller;
        // The bytes are given back in the callback itself, because drop ends the socket only on a
        // later turn and the budget would count them until then.
        peer->queued.open(backend_->byteBudget(), backend_->bounds().realtimeQueueBytes, [this, peer] {
            peer->queued.release();
            drop(peer, QStringLiteral("send queue full"), true);
        });
        peer->incoming.open(backend_->byteBudget(), kIncomingCapBytes);
        // Made with the first peer and shared by all after it: a quarter of the whole budget, so
        // 100 MB of 400 MB. Messages still coming in cannot take the room that queues and kept
        // state need.
        if (!incomingPool_ && backend_->byteBudget())
            incomingPool_ = std::make_shared<http::ByteBudget>(backend_->byteBudget()->total() / 4);
        peer->incomingPooled.open(incomingPool_, kIncomingCapBytes);
        peer->kept.open(backend_->byteBudget(), kKeptBytesPerSocket, [this, peer] {
            peer->kept.release();
            drop(peer, QStringLiteral("channel state past the server's budget"), true);
        });
        // Rises with each arrival; place uses it to find an account's oldest socket.
        peer->serial = nextSerial_++;
        // Sockets opened with the service role are left out of the cap for an account and the cap
        // for sockets without a sign-in.
        peer->uncapped = caller->role == Caller::Role::ServiceRole;
        peers_.append(peer);
        // The peer must be in peers_ by now, as the trimming inside place counts that list. The
        // empty account starts its time to join.
        place(peer, QString());
        // Qt answers each ping with a pong of its own, past send(): what it queued is counted
        // once the bytes that brought the pings were read, and so is what it keeps of frames
        // that are not whole yet.
        if (tcp)
            connect(tcp, &QTcpSocket::readyRead, this, [this, peer] {
                // The TCP socket can still signal after onGone has deleted the peer. The pointer
                // is only compared here, and not followed until it is found in the list.
                if (!peers_.contains(peer))
                    return;
                charge(peer, 0);
                chargeIncoming(peer);
            });
        // Adds up the frames of a message in parts. The last frame completes the message, so
        // nothing of it is waiting any more and the count returns to 0.
        auto part = [this, peer](qint64 bytes, bool last) {
            if (!peers_.contains(peer))
                return;
            if (!countFrame(peer, bytes, last))
                return;
            peer->partBytes = last ? 0 : peer->partBytes + bytes;
            chargeIncoming(peer);
        };
        // The limit is in bytes on the wire, but Qt hands text over as UTF-16, so its length has
        // to be worked out again.
        connect(ws, &QWebSocket::textFrameReceived, this, [part](const QString& frame, bool last) { part(utf8Bytes(frame), last); });
        connect(ws, &QWebSocket::binaryFrameReceived, this, [part](const QByteArray& frame, bool last) { part(frame.size(), last); });
        // As the socket drains, the charge is set to what is still queued, which gives room back
        // to the budget.
        connect(ws, &QWebSocket::bytesWritten, this, [this, peer] {
            if (peers_.contains(peer))
                charge(peer, 0);
        });
        // Clients heartbeat while they are there; a silent one is gone without having said so.
        auto* silence = new QTimer(ws);
        silence->setSingleShot(true);
        silence->start(backend_->bounds().heartbeatTimeoutMs);
        connect(silence, &QTimer::timeout, this, [this, peer] { drop(peer, QStringLiteral("heartbeat timeout"), false); });
        auto heard = [silence] { silence->start(); };
        // Binary messages are not read as channel frames, but they do show that the client is
        // there.
        connect(ws, &QWebSocket::binaryMessageReceived, silence, heard);
        connect(ws, &QWebSocket::pong, silence, heard);
        connect(ws, &QWebSocket::textMessageReceived, this, [this, peer, heard](const QString& text) {
            heard();
            // A drop takes effect on a later turn. Messages that arrive until then are ignored, so
            // a peer on its way out cannot join or broadcast.
            if (peers_.contains(peer) && !peer->oversize && !peer->dropped)
                onMessage(peer, text);
        });
        connect(ws, &QWebSocket::disconnected, this, [this, peer] { onGone(peer); });
    }
}

void RealtimeHub::onGone(Peer* peer)
{
    // Aborting a socket may signal its end and bring us here before drop's own call does. The
    // second call finds the peer gone from the list and must not touch it.
    if (!peers_.contains(peer))
        return;
    // The topics are copied because leave removes entries from the very list they come from.
    QStringList topics;
    for (const Membership& m : std::as_const(peer->channels))
        topics << m.topic;
    for (const QString& t : topics)
        leave(peer, t);
    peers_.removeAll(peer);
    peer->socket->deleteLater();
    if (peer->tcp)
        peer->tcp->deleteLater();
    delete peer;
}

void RealtimeHub::drop(Peer* peer, const QString& reason, bool discardQueue)
{
    if (peer->dropped)
        return;
    // Set at once, though the socket ends later: from here on nothing more is sent to the peer or
    // charged for it, and a second drop does nothing.
    peer->dropped = true;
    // The socket may be deleted before the later steps run. The guarded pointer turns null then,
    // and they stop before using the peer.
    QPointer<QWebSocket> ws = peer->socket;
    // An aborted socket does not always say it is gone: the peer goes here either way.
    auto end = [this, peer, ws] {
        if (!ws)
            return;
        ws->abort();
        onGone(peer);
    };
    // Later, so that no pass over the peers loses one under it.
    QMetaObject::invokeMethod(this, [ws, reason, discardQueue, end] {
        if (!ws)
            return;
        // A peer that reads nothing would never take the close frame behind its queue.
        if (discardQueue) {
            end();
            return;
        }
        // What is queued may still go out ahead of the close frame. The timer belongs to the
        // socket, so it never fires once the socket is deleted.
        ws->close(QWebSocketProtocol::CloseCodeGoingAway, reason);
        QTimer::singleShot(kCloseGraceMs, ws, end);
    }, Qt::QueuedConnection);
}

void RealtimeHub::send(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const QString& event, const Json& payload)
{
    // The check saves serialising a payload that sendText would throw away.
    if (!peer->dropped)
        sendText(peer, joinRef, ref, topic, event, toJsonText(payload));
}

void RealtimeHub::sendText(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const QString& event, const QString& payload)
{
    if (peer->dropped)
        return;
    const QString text = frameText(peer->arrays, joinRef, ref, topic, event, payload);
    // The room is asked for before the frame is queued. The text's length is only an estimate of
    // its bytes, as UTF-8 and the frame header can add to it; the charge after sending puts the
    // real figure in its place.
    if (!charge(peer, text.size()))
        return;
    peer->socket->sendTextMessage(text);
    charge(peer, 0);
}

bool RealtimeHub::charge(Peer* peer, qint64 more)
{
    if (peer->dropped)
        return false;
    // The hold is set to the whole amount and not raised by a step: with 10000 bytes waiting, a
    // new text of 500 asks for 10500, and a call with 0 just brings the figure up to date.
    const qint64 want = peer->socket->bytesToWrite() + more;
    // Past the server's budget rather than its own cap, the budget closes the holders that
    // hold the most first, so that one that reads along is not closed for those that do not.
    if (peer->queued.hold(want))
        return true;
    // The queue is discarded with the socket, since a peer this far behind is not reading it.
    peer->queued.release();
    drop(peer, QStringLiteral("send queue full"), true);
    return false;
}

bool RealtimeHub::countFrame(Peer* peer, qint64 bytes, bool last)
{
    if (peer->oversize)
        return false;
    // The sum runs over all frames of one message. Three frames of 40% of the limit pass at 40%
    // and 80% and are refused at 120%; a message exactly at the limit is accepted.
    peer->messageBytes += bytes;
    if (quint64(peer->messageBytes) <= kMaxIncomingMessageBytes) {
        if (last)
            peer->messageBytes = 0;
        return true;
    }
    // Its ref is in the part not read: the answer names the limit on the socket's own topic.
    peer->oversize = true;
    peer->partBytes = 0;
    // The answer has to come before the drop, because a dropped peer is sent nothing. The queue is
    // kept, so the answer can still reach the client ahead of the close.
    reply(peer, nullptr, nullptr, QStringLiteral("phoenix"), QStringLiteral("error"),
          Json{{"reason", "message too large: at most " + std::to_string(kMaxIncomingMessageBytes) + " bytes"}});
    drop(peer, QStringLiteral("message too large"), false);
    return false;
}

bool RealtimeHub::chargeKept(Peer* peer, qint64 extra)
{
    // The total is counted anew from the memberships each time, so it cannot drift from what is
    // stored. The extra is for state about to be added; when it is refused, callers call again
    // without it to set the hold back to the stored state.
    qint64 total = extra;
    for (const Membership& m : std::as_const(peer->channels))
        total += keptBytes(m.topic, m.joinRef, m.presenceKey, m.presenceMeta, m.bindingBytes);
    return peer->kept.hold(total);
}

void RealtimeHub::chargeIncoming(Peer* peer)
{
    if (peer->dropped)
        return;
    // Two places hold unfinished input: bytes not yet read from the TCP socket, and frames already
    // read of a message whose last part has not come.
    const qint64 held = (peer->tcp ? peer->tcp->bytesAvailable() : 0) + peer->partBytes;
    // Both must agree: the pool shared by all sockets' incoming data, and this socket's own share
    // of the main budget.
    if (peer->incomingPooled.hold(held) && peer->incoming.hold(held))
        return;
    peer->incomingPooled.release();
    peer->incoming.release();
    drop(peer, QStringLiteral("message too large for the server now"), true);
}

void RealtimeHub::place(Peer* peer, const QString& account)
{
    // Called with an empty account when a socket arrives, and with the user's id when a join signs
    // it in or changes its user.
    peer->account = account;
    if (peer->uncapped)
        return;
    const ClientBounds& b = backend_->bounds();
    if (account.isEmpty()) {
        peer->joinGrace.setRemainingTime(b.realtimeJoinGraceMs);
        // One millisecond past the grace, so that it has surely expired when the trim looks at it.
        QTimer::singleShot(b.realtimeJoinGraceMs + 1, peer->socket, [this] { trimUnjoined(); });
        // The new socket may have pushed the number past the cap while older ones have already
        // used up their grace.
        trimUnjoined();
        return;
    }
    // A negative bound means no cap.
    if (b.realtimeSocketsPerAccount < 0)
        return;
    // The new socket is counted but is never the one chosen. With a cap of 5, a sixth socket makes
    // the count 6, and the lowest serial among the other five is dropped. One is enough, as
    // sockets are placed one at a time.
    int count = 0;
    Peer* oldest = nullptr;
    for (Peer* p : std::as_const(peers_)) {
        if (p->dropped || p->uncapped || p->account != account)
            continue;
        ++count;
        if (p != peer && (!oldest || p->serial < oldest->serial))
            oldest = p;
    }
    if (count > b.realtimeSocketsPerAccount && oldest)
        drop(oldest, QStringLiteral("too many sockets for one account"), false);
}

void RealtimeHub::trimUnjoined()
{
    const int cap = backend_->bounds().realtimeUnjoinedSockets;
    if (cap < 0)
        return;
    // The oldest go first, until the rest fit: with 10 waiting and a cap of 8, the first two are
    // dropped and the third stays, as 8 is not more than 8. A socket still within its grace ends
    // the loop, since those behind it came later.
    QList<Peer*> unjoined;
    for (Peer* p : std::as_const(peers_))
        if (!p->dropped && !p->uncapped && p->account.isEmpty())
            unjoined.append(p);
    // peers_ is in order of arrival.
    for (qsizetype i = 0; i < unjoined.size() && unjoined.size() - i > cap && unjoined[i]->joinGrace.hasExpired(); ++i)
        drop(unjoined[i], QStringLiteral("too many sockets without a sign-in"), false);
}

void RealtimeHub::reply(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const QString& status, const Json& response)
{
    // The status and the response travel inside a phx_reply; the ref repeats the request's, so the
    // client can pair the two.
    send(peer, joinRef, ref, topic, QStringLiteral("phx_reply"), Json{{"status", status.toStdString()}, {"response", response}});
}

RealtimeHub::Membership* RealtimeHub::membership(Peer* peer, const QString& topic)
{
    // The pointer leads into the peer's own list and holds only until that list changes. After a
    // leave, a join or endLapsedMemberships it has to be looked up again.
    for (Membership& m : peer->channels)
        if (m.topic == topic)
            return &m;
    return nullptr;
}

RealtimeHub::Membership* RealtimeHub::fellow(Peer* peer, const QString& topic, bool isPrivate)
{
    // A private and a public channel of the same name are separate rooms: their members neither
    // hear nor see each other.
    Membership* m = membership(peer, topic);
    return m && m->isPrivate == isPrivate ? m : nullptr;
}

void RealtimeHub::endLapsedMemberships()
{
    // One check per session a pass: many channels share one.
    QHash<QString, bool> holds;
    // Lapsed memberships are collected first and ended afterwards, because leave changes the lists
    // this loop runs over.
    QList<std::pair<Peer*, QString>> lapsed;
    for (Peer* p : std::as_const(peers_)) {
        for (const Membership& m : std::as_const(p->channels)) {
            // Memberships with the same role, session and expiry share one answer, so a user with
            // 20 channels on one token is checked once.
            const QString key = QString::number(int(m.caller.role)) + u'/' + m.caller.sessionId + u'/' + QString::number(m.caller.expiresAt, 'f', 0);
            auto it = holds.find(key);
            if (it == holds.end())
                it = holds.insert(key, backend_->callerStillHolds(m.caller));
            if (!*it)
                lapsed.append({p, m.topic});
        }
    }
    for (const auto& [peer, topic] : std::as_const(lapsed)) {
        Membership* m = membership(peer, topic);
        if (!m)
            continue;
        // Copied because leave destroys the membership, and the close frame after it still needs
        // the ref.
        const Json jr = m->joinRef;
        send(peer, jr, nullptr, topic, QStringLiteral("system"),
             Json{{"status", "error"}, {"extension", "system"}, {"message", "Token has expired or the session has ended"}});
        leave(peer, topic);
        send(peer, jr, jr, topic, QStringLiteral("phx_close"), Json::object());
    }
}

void RealtimeHub::presenceDiff(const QString& topic, bool isPrivate, const Json& joins, const Json& leaves)
{
    // Called while memberships are being left, so a lapsed one is passed over here and ended by
    // the next change or broadcast.
    for (Peer* p : std::as_const(peers_))
        if (Membership* m = fellow(p, topic, isPrivate); m && backend_->callerStillHolds(m->caller))
            send(p, m->joinRef, nullptr, topic, QStringLiteral("presence_diff"), Json{{"joins", joins}, {"leaves", leaves}});
}

void RealtimeHub::leave(Peer* peer, const QString& topic)
{
    Membership* m = membership(peer, topic);
    if (!m)
        return;
    // Copied before the removal, which leaves m pointing at nothing.
    Json meta = m->presenceMeta;
    QString key = m->presenceKey;
    const bool isPrivate = m->isPrivate;
    peer->channels.removeIf([&](const Membership& x) { return x.topic == topic; });
    chargeKept(peer);
    // The membership is gone already, so the leaver gets no notice of its own leaving. A member
    // that never announced itself leaves without one for the others too.
    if (!meta.is_null())
        presenceDiff(topic, isPrivate, Json::object(), Json{{key.toStdString(), Json{{"metas", Json::array({meta})}}}});
}

void RealtimeHub::join(Peer* peer, const Json& joinRef, const Json& ref, const QString& topic, const Json& payload)
{
    if (!topic.startsWith(QLatin1String("realtime:"))) {
        reply(peer, joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "unmatched topic"}});
        return;
    }
    // Without a token in the join, the channel runs with the rights of the key that opened the
    // socket.
    Caller caller = peer->caller;
    const QString token = jsonString(payload, "access_token");
    if (!token.isEmpty()) {
        auto c = backend_->callerFromToken(token.toUtf8());
        if (!c) {
            reply(peer, joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "Invalid token"}});
            return;
        }
        caller = *c;
    }
    Json config = payload.is_object() ? payload.value("config", Json::object()) : Json::object();
    if (!config.is_object())
        config = Json::object();
    // Only a JSON true makes the channel private; the text "true" or the number 1 leaves it
    // public.
    const bool isPrivate = config.value("private", Json()) == Json(true);
    if (isPrivate && !ownsPrivateTopic(caller, topic)) {
        // The message names the topic without its prefix "realtime:", which is 9 characters long.
        reply(peer, joinRef, ref, topic, QStringLiteral("error"),
              Json{{"reason", "Unauthorized: You do not have permissions to read from this Channel topic: " + topic.mid(9).toStdString()}});
        return;
    }
    Json changes = config.value("postgres_changes", Json::array());
    Json presenceConfig = config.value("presence", Json::object());
    const QString presenceKey = jsonString(presenceConfig, "key");
    const qsizetype bindings = changes.is_array() ? qsizetype(changes.size()) : 0;
    auto refuse = [&](const std::string& reason) { reply(peer, joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", reason}}); };
    // Joining a topic again replaces its membership and adds none, so a socket at the cap can
    // still rejoin.
    if (!membership(peer, topic) && peer->channels.size() >= kMaxChannelsPerSocket)
        return refuse("too many channels on this socket: at most " + std::to_string(kMaxChannelsPerSocket));
    if (bindings > kMaxBindingsPerJoin)
        return refuse("too many postgres_changes bindings: at most " + std::to_string(kMaxBindingsPerJoin));
    if (presenceKey.size() > kMaxPresenceKeyBytes)
        return refuse("presence key too long: at most " + std::to_string(kMaxPresenceKeyBytes) + " characters");
    // The listeners are read whole before anything is kept: a filter past its bounds refuses the join.
    QList<Binding> listeners;
    qint64 bindingBytes = 0;
    const Json* unknownTable = nullptr;
    if (changes.is_array())
        for (const Json& b : changes) {
            Binding binding{0, jsonString(b, "event"), jsonString(b, "schema"), jsonString(b, "table"), jsonString(b, "filter"), {}};
            // For all tables, or no table at all, there is no definition to convert by, and the
            // filter keeps its texts.
            const TableDef* named = binding.table.isEmpty() || binding.table == QLatin1String("*") ? nullptr : backend_->table(binding.table);
            // As the hosted service does, a change listener on a table it does not have refuses the join.
            if (!named && !binding.table.isEmpty() && binding.table != QLatin1String("*")) {
                // Only the first unknown table is remembered, for the message. The loop goes on,
                // so a filter past its bounds further down is still the reason given.
                if (!unknownTable)
                    unknownTable = &b;
                continue;
            }
            if (const auto reason = readFilter(binding.filter, named, binding.parsed))
                return refuse(*reason);
            bindingBytes += 256 + 2 * (binding.event.size() + binding.schema.size() + binding.table.size() + binding.filter.size()) + filterBytes(binding.parsed);
            listeners.append(std::move(binding));
        }
    // The new join takes the place of an earlier one on this topic. The refusals above leave that
    // one standing; the two below come after it has ended.
    leave(peer, topic);
    if (unknownTable) {
        const Json& b = *unknownTable;
        chargeKept(peer);
        return refuse("Unable to subscribe to changes with given parameters. Please check Realtime is enabled for the given connect parameters: [schema: "
                      + jsonString(b, "schema").toStdString() + ", table: " + jsonString(b, "table").toStdString() + "]");
    }
    // The old membership's share was given back by the leave, so only the new one is asked for,
    // before anything is stored. On refusal the hold is set back to the channels that remain.
    if (!chargeKept(peer, keptBytes(topic, joinRef.is_null() ? ref : joinRef, presenceKey, Json(), bindingBytes))) {
        chargeKept(peer);
        return refuse("channel state past this socket's share of the server");
    }
    Membership m;
    m.topic = topic;
    m.joinRef = joinRef.is_null() ? ref : joinRef;
    m.caller = caller;
    m.isPrivate = isPrivate;
    Json broadcast = config.value("broadcast", Json::object());
    m.broadcastSelf = broadcast.is_object() && broadcast.value("self", Json()) == Json(true);
    m.broadcastAck = broadcast.is_object() && broadcast.value("ack", Json()) == Json(true);
    m.presenceKey = presenceKey;
    // Members are grouped by key in the presence state, so one without a key gets a random one and
    // is not merged with others.
    if (m.presenceKey.isEmpty())
        m.presenceKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m.bindingBytes = bindingBytes;
    Json echoed = Json::array();
    // Walks the request's list in step with the listeners. That works because a join with an
    // unknown table has already been refused, so each entry of the request made exactly one
    // listener.
    qsizetype index = 0;
    for (Binding& binding : listeners) {
        // The ids are unique across all sockets of the hub, and publishChange names the matching
        // listeners by them.
        binding.id = nextBindingId_++;
        Json e{{"id", binding.id}, {"event", binding.event.toStdString()}, {"schema", binding.schema.toStdString()}, {"table", binding.table.toStdString()}};
        if (const Json& b = changes[size_t(index++)]; b.is_object() && b.contains("filter"))
            e["filter"] = binding.filter.toStdString();
        echoed.push_back(e);
        m.bindings.append(std::move(binding));
    }
    peer->channels.append(m);
    // Counts again what is now stored, including a presence key made here, which the request for
    // room did not know of.
    chargeKept(peer);
    // The socket counts for the user who signed in on it. Joining as another user moves it to that
    // account, where it may push out an older socket.
    if (caller.role == Caller::Role::Authenticated && caller.userId != peer->account)
        place(peer, caller.userId);
    reply(peer, m.joinRef, ref, topic, QStringLiteral("ok"), Json{{"postgres_changes", echoed}});
    if (!echoed.empty())
        send(peer, m.joinRef, nullptr, topic, QStringLiteral("system"),
             Json{{"message", "Subscribed to PostgreSQL"}, {"status", "ok"}, {"extension", "postgres_changes"}, {"channel", topic.mid(9).toStdString()}});
    // Collects the members who have announced themselves, the joiner not yet among them. Two
    // members with the key "k" share one entry: {"k":{"metas":[first, second]}}.
    Json state = Json::object();
    for (Peer* p : std::as_const(peers_))
        if (Membership* other = fellow(p, topic, isPrivate); other && !other->presenceMeta.is_null())
            state[other->presenceKey.toStdString()]["metas"].push_back(other->presenceMeta);
    send(peer, m.joinRef, nullptr, topic, QStringLiteral("presence_state"), state);
}

void RealtimeHub::presence(Peer* peer, Membership* m, const Json& ref, const QString& topic, const Json& payload)
{
    const QString kind = jsonString(payload, "event");
    if (kind == QLatin1String("track")) {
        Json meta = payload.value("payload", Json::object());
        if (!meta.is_object())
            meta = Json::object();
        if (qsizetype(meta.dump().size()) > kMaxPresenceMetaBytes) {
            reply(peer, m->joinRef, ref, topic, QStringLiteral("error"),
                  Json{{"reason", "presence payload too large: at most " + std::to_string(kMaxPresenceMetaBytes) + " bytes"}});
            return;
        }
        // A device is announced by one member at a time: the first holds it until it leaves, but
        // for a connection of the same session, which is that device come back before its old
        // socket was seen to close.
        if (const QString device = announcedDevice(meta); !device.isEmpty()) {
            // A member whose session has ended must not go on holding the device. This may end the
            // caller's own membership as well, so m is looked up again.
            endLapsedMemberships();
            m = membership(peer, topic);
            if (!m)
                return;
            for (Peer* p : std::as_const(peers_)) {
                // A peer being dropped no longer counts as holding its device, even though its
                // socket is still in the list.
                Membership* other = p == peer || p->dropped ? nullptr : fellow(p, topic, m->isPrivate);
                if (!other || announcedDevice(other->presenceMeta) != device)
                    continue;
                // Two empty session ids prove nothing about being the same session, so they are
                // refused like different ones.
                if (other->caller.sessionId.isEmpty() || other->caller.sessionId != m->caller.sessionId) {
                    reply(peer, m->joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "device already present"}});
                    return;
                }
                // The older connection stays in the channel and loses only its presence. Its
                // leaving is announced before the new join below, so listeners do not see the
                // device twice.
                const Json gone = std::exchange(other->presenceMeta, Json());
                chargeKept(p);
                presenceDiff(topic, m->isPrivate, Json::object(), Json{{other->presenceKey.toStdString(), Json{{"metas", Json::array({gone})}}}});
            }
        }
        // A new reference for each announcement lets clients tell two metas of one key apart. It
        // is added after the size check and so does not count towards that limit.
        meta["phx_ref"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        // chargeKept already counts the old presence, so only the difference is asked for: from
        // 400 to 450 bytes the extra is 50.
        const qint64 was = keptBytes(m->topic, m->joinRef, m->presenceKey, m->presenceMeta, m->bindingBytes);
        if (!chargeKept(peer, keptBytes(m->topic, m->joinRef, m->presenceKey, meta, m->bindingBytes) - was)) {
            chargeKept(peer);
            reply(peer, m->joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "presence state past this socket's share of the server"}});
            return;
        }
        // Announcing again replaces the earlier meta, and one diff carries both: the old under
        // leaves, the new under joins.
        Json leaves = Json::object();
        if (!m->presenceMeta.is_null())
            leaves[m->presenceKey.toStdString()] = Json{{"metas", Json::array({m->presenceMeta})}};
        m->presenceMeta = meta;
        QString key = m->presenceKey;
        reply(peer, m->joinRef, ref, topic, QStringLiteral("ok"), Json::object());
        // The announcing member is in the channel too and gets this diff like the others, after
        // its reply.
        presenceDiff(topic, m->isPrivate, Json{{key.toStdString(), Json{{"metas", Json::array({meta})}}}}, leaves);
    } else if (kind == QLatin1String("untrack")) {
        Json old = m->presenceMeta;
        QString key = m->presenceKey;
        // Cleared before the notice goes out. A second untrack finds nothing to take back and is
        // answered ok without a diff.
        m->presenceMeta = nullptr;
        chargeKept(peer);
        reply(peer, m->joinRef, ref, topic, QStringLiteral("ok"), Json::object());
        if (!old.is_null())
            presenceDiff(topic, m->isPrivate, Json::object(), Json{{key.toStdString(), Json{{"metas", Json::array({old})}}}});
    } else {
        reply(peer, m->joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "unknown presence event"}});
    }
}

void RealtimeHub::onMessage(Peer* peer, const QString& text)
{
    auto parsed = parseClientJson(text.toUtf8());
    Json joinRef, ref, payload;
    QString topic, event;
    // Either form is taken from any client, whatever version it named. For example
    // ["1","2","realtime:room","phx_join",{}] has join ref "1" and ref "2".
    if (parsed && parsed->is_array() && parsed->size() == 5) {
        joinRef = (*parsed)[0];
        ref = (*parsed)[1];
        topic = (*parsed)[2].is_string() ? QString::fromStdString((*parsed)[2].get<std::string>()) : QString();
        event = (*parsed)[3].is_string() ? QString::fromStdString((*parsed)[3].get<std::string>()) : QString();
        payload = (*parsed)[4];
    } else if (parsed && parsed->is_object()) {
        joinRef = parsed->value("join_ref", Json());
        ref = parsed->value("ref", Json());
        topic = jsonString(*parsed, "topic");
        event = jsonString(*parsed, "event");
        payload = parsed->value("payload", Json::object());
    } else {
        return;  // not a channel frame: ignored, as the hosted server does
    }
    if (topic.isEmpty() || event.isEmpty())
        return;
    // Refs and topics are echoed and kept with a membership: a long one is refused, and not
    // echoed back.
    const bool refsLong = qsizetype(joinRef.dump().size()) > kMaxRefBytes || qsizetype(ref.dump().size()) > kMaxRefBytes;
    if (refsLong || topic.size() > kMaxTopicBytes) {
        const std::string reason = refsLong ? "ref or join_ref too long: at most " + std::to_string(kMaxRefBytes) + " bytes"
                                            : "topic too long: at most " + std::to_string(kMaxTopicBytes) + " characters";
        // With a topic that is too long the answer goes out on "phoenix", the socket's own topic;
        // refs that are too long are answered as null.
        reply(peer, refsLong ? Json() : joinRef, refsLong ? Json() : ref, topic.size() > kMaxTopicBytes ? QStringLiteral("phoenix") : topic,
              QStringLiteral("error"), Json{{"reason", reason}});
        return;
    }
    // The silence timer was restarted when the message came in, so only the answer is left to do.
    if (topic == QLatin1String("phoenix") && event == QLatin1String("heartbeat")) {
        reply(peer, nullptr, ref, topic, QStringLiteral("ok"), Json::object());
        return;
    }
    // A join is handled before the membership lookup, as it is the one channel event that needs
    // none. The events below are refused without one.
    if (event == QLatin1String("phx_join")) {
        join(peer, joinRef, ref, topic, payload);
        return;
    }
    Membership* m = membership(peer, topic);
    if (!m) {
        reply(peer, joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "unmatched topic"}});
        return;
    }
    if (event == QLatin1String("phx_leave")) {
        Json jr = m->joinRef;
        leave(peer, topic);
        reply(peer, jr, ref, topic, QStringLiteral("ok"), Json::object());
        send(peer, jr, jr, topic, QStringLiteral("phx_close"), Json::object());
        return;
    }
    if (event == QLatin1String("access_token")) {
        auto c = backend_->callerFromToken(jsonString(payload, "access_token").toUtf8());
        // The channel keeps its former token and lives on until that one lapses.
        if (!c) {
            reply(peer, m->joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "Invalid token"}});
            return;
        }
        // A private channel stays its owner's: another user's token ends the membership.
        if (m->isPrivate && !ownsPrivateTopic(*c, topic)) {
            Json jr = m->joinRef;
            leave(peer, topic);
            send(peer, jr, jr, topic, QStringLiteral("phx_close"), Json::object());
            return;
        }
        // Replaces the rights of this channel only; other channels of the socket keep their own
        // token. Success is not answered.
        m->caller = *c;
        return;
    }
    if (event == QLatin1String("broadcast")) {
        // Ended first, so that a lapsed member neither sends this broadcast nor hears it. The
        // sender's own membership may be among them, hence the new lookup.
        endLapsedMemberships();
        m = membership(peer, topic);
        if (!m)
            return;
        // Stamped and serialised once; only the join ref differs from one listener to the next.
        const QString stamped = toJsonText(withSender(payload, m->presenceMeta));
        for (Peer* p : std::as_const(peers_)) {
            Membership* other = fellow(p, topic, m->isPrivate);
            // The sender hears its own broadcast only if it asked for that when joining. The test
            // is on the socket, so the same user's other sockets always get it.
            if (!other || (p == peer && !m->broadcastSelf))
                continue;
            sendText(p, other->joinRef, nullptr, topic, QStringLiteral("broadcast"), stamped);
        }
        if (m->broadcastAck)
            reply(peer, m->joinRef, ref, topic, QStringLiteral("ok"), Json::object());
        return;
    }
    if (event == QLatin1String("presence")) {
        presence(peer, m, ref, topic, payload);
        return;
    }
    reply(peer, m->joinRef, ref, topic, QStringLiteral("error"), Json{{"reason", "unknown event"}});
}

void RealtimeHub::publishChange(const TableDef& table, const QString& type, const Json& newRow, const Json& oldRow)
{
    // Access and filters are judged on this row: the old one for a delete, as there is no new one,
    // and otherwise the new one.
    const Json& subject = type == QLatin1String("DELETE") ? oldRow : newRow;
    Json columns = Json::array();
    for (const ColumnDef& c : table.columns)
        columns.push_back(Json{{"name", c.name.toStdString()}, {"type", columnTypeName(c.type).toStdString()}});
    const std::string ts = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // A row too large to queue for every subscriber goes out as its key alone, with the reason
    // in "errors": the client reads the row itself, as it does on any change.
    Json record = newRow;
    Json oldRecord = oldRow;
    Json errors = nullptr;
    const qint64 rowBytes = backend_->bounds().realtimeRowBytes;
    // Both rows count together: an update with 600 bytes before and 600 after is past a limit of
    // 1000. Access and filters still see the full rows, because subject refers to the arguments
    // and not to the shortened copies.
    if (qint64(newRow.dump().size() + oldRow.dump().size()) > rowBytes) {
        record = keyOf(table, newRow);
        oldRecord = keyOf(table, oldRow);
        errors = Json::array({"Error 413: Payload Too Large, Maximum " + std::to_string(rowBytes) + " bytes: read the row from its table"});
    }
    Json data{{"schema", "public"}, {"table", table.name.toStdString()}, {"commit_timestamp", ts}, {"type", type.toStdString()},
              {"columns", columns}, {"errors", errors}};
    // An insert carries only the record, a delete only the old record, and an update both.
    if (type != QLatin1String("DELETE"))
        data["record"] = record;
    if (type != QLatin1String("INSERT"))
        data["old_record"] = oldRecord;
    // Serialised once: only the subscriber's binding ids differ, and the row itself only for a
    // subscriber who reads it otherwise by the table's policy.
    const QString dataText = toJsonText(data);
    const bool readsDiffer = !tablePolicy(table).anonymityColumn.isEmpty();
    auto textFor = [&](const Caller& caller) {
        // The service role gets the row as it is stored, so the text made once serves it on every
        // table.
        if (!readsDiffer || caller.role == Caller::Role::ServiceRole)
            return dataText;
        Json seen = data;
        for (const char* key : {"record", "old_record"})
            if (seen.contains(key))
                seen[key] = rowAsReadBy(table, caller.userId, seen[key]);
        return seen == data ? dataText : toJsonText(seen);
    };
    // Done before the loop, which holds references into the lists of memberships that this call
    // changes.
    endLapsedMemberships();
    for (Peer* p : std::as_const(peers_)) {
        for (const Membership& m : std::as_const(p->channels)) {
            // Row changes reach only the callers that may read the row.
            if (m.caller.role != Caller::Role::ServiceRole) {
                // A table without an owner column has no user its rows could be matched to, so
                // only the service role hears of them.
                if (table.ownerColumn.isEmpty() || m.caller.role != Caller::Role::Authenticated)
                    continue;
                // The user must be named in the owner column, or in the reader column where the
                // table has one.
                if (jsonString(subject, table.ownerColumn.toUtf8().constData()) != m.caller.userId
                    && (table.readerColumn.isEmpty() || jsonString(subject, table.readerColumn.toUtf8().constData()) != m.caller.userId))
                    continue;
            }
            // One frame serves all matching listeners of a membership. If an update fits listener
            // 4 for "*" and listener 5 for "UPDATE", it goes out once with ids [4,5].
            Json ids = Json::array();
            for (const Binding& b : m.bindings) {
                // A listener that named no schema matches nothing here; the same holds below for
                // one without a table or an event.
                if (b.schema != QLatin1String("public") && b.schema != QLatin1String("*"))
                    continue;
                if (b.table != table.name && b.table != QLatin1String("*"))
                    continue;
                if (b.event != type && b.event != QLatin1String("*"))
                    continue;
                if (!filterMatches(table, b.parsed, subject))
                    continue;
                ids.push_back(b.id);
            }
            if (ids.empty())
                continue;
            // Only the ids are written anew for each membership. The frame goes out under its own
            // topic and join ref, so a socket with two matching channels gets two frames.
            sendText(p, m.joinRef, nullptr, m.topic, QStringLiteral("postgres_changes"),
                     QStringLiteral("{\"ids\":") + toJsonText(ids) + QStringLiteral(",\"data\":") + textFor(m.caller) + u'}');
        }
    }
}

} // namespace tallisk::localbackend
