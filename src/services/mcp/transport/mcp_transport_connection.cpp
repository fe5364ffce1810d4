#include "services/mcp/transport/mcp_transport_connection.h"

#include "utils/json_limits.h"

#include "utils/i18n/i18n.h"

#include "utils/async/future.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QLocale>
#include <QtCore/QPointer>

#include <algorithm>

namespace tallisk {

namespace {

int hex4(const QByteArray& t, qsizetype at)
{
    if (at + 4 > t.size())
        return -1;
    bool ok = false;
    const int v = t.mid(at, 4).toInt(&ok, 16);
    return ok ? v : -1;
}

// The text with every "\u" escape of a lone UTF-16 surrogate turned into U+FFFD; unchanged
// when it holds none.
QByteArray withoutLoneSurrogates(const QByteArray& t)
{
    QByteArray out;
    bool changed = false;
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out += t[i];
            continue;
        }
        const int cp = t[i + 1] == 'u' ? hex4(t, i + 2) : -1;
        if (cp < 0xD800 || cp > 0xDFFF) {
            out += t.mid(i, 2);
            ++i;
            continue;
        }
        const int low = cp < 0xDC00 && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' ? hex4(t, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            out += t.mid(i, 12);
            i += 11;
            continue;
        }
        out += "\\ufffd";
        changed = true;
        i += 5;
    }
    return changed ? out : t;
}

} // namespace

// A message the reader refuses leaves its request waiting until it times out; a reply whose id
// can still be read fails its request at once instead, with an error that says why.
namespace {
char16_t unitOf(char c)
{
    return static_cast<unsigned char>(c);
}
char16_t unitOf(QChar c)
{
    return c.unicode();
}

template <typename Text>
qsizetype valueCount(const Text& text)
{
    // Every value is the root, the first in its container or follows a comma; strings are
    // skipped so that their brackets and commas do not count.
    qsizetype count = 1;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = unitOf(text[i]);
        if (inString) {
            if (c == u'\\')
                ++i;
            else if (c == u'"')
                inString = false;
        } else if (c == u'"') {
            inString = true;
        } else if (c == u'{' || c == u'[' || c == u',') {
            ++count;
        }
    }
    return count;
}
} // namespace

qsizetype mcpJsonValueCount(QByteArrayView text)
{
    return valueCount(text);
}

qsizetype mcpJsonValueCount(QStringView text)
{
    return valueCount(text);
}

McpMessageTooComplexError::McpMessageTooComplexError(McpMessageExcess excess)
    : FormatError(excess == McpMessageExcess::members ? QStringLiteral("the message holds an object of more than %L1 members").arg(kMaxPeerObjectMembers)
                                                      : QStringLiteral("the message holds more than %L1 values").arg(kMcpMaxMessageValues))
    , excess_(excess)
{
}

namespace {
// The peer reader, with an object too wide to build told apart from text that is not JSON.
std::optional<Json> parseMessageJson(const QByteArray& text)
{
    std::optional<Json> value = tryParsePeerJson(text);
    if (!value && jsonObjectWiderThan(text, kMaxPeerObjectMembers))
        throw McpMessageTooComplexError(McpMessageExcess::members);
    return value;
}
} // namespace

std::optional<Json> parseMcpJson(const QByteArray& text)
{
    if (mcpJsonValueCount(text) > kMcpMaxMessageValues)
        throw McpMessageTooComplexError();
    if (std::optional<Json> value = parseMessageJson(text))
        return value;
    const QByteArray repaired = withoutLoneSurrogates(text);
    if (repaired == text)
        return std::nullopt;
    const std::optional<Json> reply = tryParsePeerJson(repaired);
    if (!reply || !reply->is_object() || !reply->contains("id") || (*reply)["id"].is_null() || reply->contains("method")
        || !(reply->contains("result") || reply->contains("error")))
        return std::nullopt;
    return Json{{"jsonrpc", "2.0"},
                {"id", (*reply)["id"]},
                {"error", {{"code", -32700}, {"message", "The MCP server's reply is not valid JSON: it holds a lone UTF-16 surrogate escape"}}}};
}

McpTransportClosedError::McpTransportClosedError(const QString& message) : StateError(message, QStringLiteral("transport_closed")) {}

McpTransportConnection::~McpTransportConnection() = default;

struct McpTransportConnection::InboxEntry {
    bool ready = false;
    // Set, with no value, when the text held more values or a wider object than a message may.
    McpMessageExcess tooComplex = McpMessageExcess::none;
    QString what;
    // What it holds of the unread budget until it is handed on.
    qsizetype held = 0;
    std::optional<Json> value;
    std::function<void(std::optional<Json>)> then;
    std::function<void()> step;
};

void McpTransportConnection::inOrder(std::function<void()> step)
{
    // Inside a drain the running entry is the oldest, so its own deliveries go out at once.
    if (inbox_.empty() || draining_) {
        step();
        return;
    }
    auto entry = std::make_shared<InboxEntry>();
    entry->ready = true;
    entry->step = std::move(step);
    inbox_.push_back(std::move(entry));
}

void McpTransportConnection::deliver(Json object)
{
    // Moved, not copied: a reply can be megabytes.
    inOrder([this, object = std::move(object)] {
        if (!incomingClosed_)
            Q_EMIT message(object);
    });
}

void McpTransportConnection::deliverError(std::exception_ptr error)
{
    inOrder([this, error] {
        if (!incomingClosed_)
            Q_EMIT incomingError(error);
    });
}

void McpTransportConnection::refuseMessage(QString what)
{
    inOrder([this, reason = mcpMessageTooLargeText(what, serverName_)] {
        if (!incomingClosed_)
            Q_EMIT messageRefused(reason);
    });
}

namespace {
QString serverNamed(const QString& serverName)
{
    return serverName.isEmpty() ? QStringLiteral("?") : serverName;
}

// The unit a transport refused, in the interface language.
QString unitText(const QString& what)
{
    if (what == u"a line")
        return I(QStringLiteral("a line"));
    if (what == u"an event")
        return I(QStringLiteral("an event"));
    if (what == u"a frame")
        return I(QStringLiteral("a frame"));
    if (what == u"a reply body")
        return I(QStringLiteral("a reply body"));
    return what;
}
} // namespace

QString mcpMessageTooLargeText(const QString& what, const QString& serverName)
{
    return I(QStringLiteral("The MCP server \"{server}\" sent {what} larger than {limit} MB; it was dropped"),
             {{QStringLiteral("server"), serverNamed(serverName)}, {QStringLiteral("what"), unitText(what)}, {QStringLiteral("limit"), QString::number(kMcpMaxMessageBytes / (1024 * 1024))}});
}

QString McpTransportConnection::unreadTooLargeText(const QString& what) const
{
    return I(QStringLiteral("The MCP server \"{server}\" sent more than {limit} MB that was not read yet; {what} was dropped"),
             {{QStringLiteral("server"), serverNamed(serverName_)}, {QStringLiteral("limit"), QString::number(kMcpMaxUnreadBytes / (1024 * 1024))},
              {QStringLiteral("what"), unitText(what)}});
}

QString McpTransportConnection::tooComplexText(const QString& what, McpMessageExcess excess) const
{
    if (excess == McpMessageExcess::members)
        return I(QStringLiteral("The MCP server \"{server}\" sent {what} with an object of more than {limit} members; it was dropped"),
                 {{QStringLiteral("server"), serverNamed(serverName_)}, {QStringLiteral("what"), unitText(what)}, {QStringLiteral("limit"), QLocale().toString(kMaxPeerObjectMembers)}});
    return I(QStringLiteral("The MCP server \"{server}\" sent {what} of more than {limit} values; it was dropped"),
             {{QStringLiteral("server"), serverNamed(serverName_)}, {QStringLiteral("what"), unitText(what)}, {QStringLiteral("limit"), QLocale().toString(kMcpMaxMessageValues)}});
}

void McpTransportConnection::refuseFor(QString reason)
{
    inOrder([this, reason = std::move(reason)] {
        if (!incomingClosed_)
            Q_EMIT messageRefused(reason);
    });
}

bool McpTransportConnection::holdUnread(qsizetype bytes)
{
    if (unreadBytes_ + bytes > kMcpMaxUnreadBytes)
        return false;
    unreadBytes_ += bytes;
    return true;
}

void McpTransportConnection::refuseUnread(const QString& what)
{
    inOrder([this, reason = unreadTooLargeText(what)] {
        if (!incomingClosed_)
            Q_EMIT messageRefused(reason);
    });
}

void McpTransportConnection::releaseUnread(qsizetype bytes)
{
    unreadBytes_ = std::max<qsizetype>(0, unreadBytes_ - bytes);
}

void McpTransportConnection::closeIncoming()
{
    inOrder([this] {
        if (incomingClosed_)
            return;
        incomingClosed_ = true;
        Q_EMIT incomingDone();
    });
}

void McpTransportConnection::deliverParsed(QByteArray text, const QString& what, std::function<void(std::optional<Json>)> then)
{
    const qsizetype size = text.size();
    deliverParsedBy(size, what, [text = std::move(text)] { return parseMcpJson(text); }, std::move(then));
}

void McpTransportConnection::deliverParsed(QString text, const QString& what, std::function<void(std::optional<Json>)> then)
{
    // Counted as the message limit counts it, so that one message of the largest size fits.
    const qsizetype bytes = text.size();
    // Counted before it is encoded: a text refused for its values costs no copy.
    deliverParsedBy(bytes, what, [text = std::move(text)] {
        if (mcpJsonValueCount(text) > kMcpMaxMessageValues)
            throw McpMessageTooComplexError();
        return parseMcpJson(text.toUtf8());
    }, std::move(then));
}

namespace {
// The parse, with a text of too many values told apart from one that is not JSON.
std::optional<Json> parseCounted(const std::function<std::optional<Json>()>& parse, McpMessageExcess& tooComplex)
{
    try {
        return parse();
    } catch (const McpMessageTooComplexError& e) {
        tooComplex = e.excess();
        return std::nullopt;
    }
}
} // namespace

void McpTransportConnection::deliverParsedBy(qsizetype size, const QString& what, std::function<std::optional<Json>()> parse,
                                             std::function<void(std::optional<Json>)> then)
{
    if (size < kMcpWorkerParseBytes) {
        if (inbox_.empty() || draining_) {
            McpMessageExcess tooComplex = McpMessageExcess::none;
            std::optional<Json> value = parseCounted(parse, tooComplex);
            if (tooComplex != McpMessageExcess::none)
                refuseFor(tooComplexText(what, tooComplex));
            else
                then(std::move(value));
            return;
        }
        // Behind a large one, small ones wait too, and count.
        if (!holdUnread(size)) {
            refuseUnread(what);
            return;
        }
        auto entry = std::make_shared<InboxEntry>();
        entry->ready = true;
        entry->held = size;
        entry->what = what;
        entry->value = parseCounted(parse, entry->tooComplex);
        entry->then = std::move(then);
        inbox_.push_back(std::move(entry));
        return;
    }
    // Texts waiting for their parse are what a fast server piles up; past the budget they go.
    if (!holdUnread(size)) {
        refuseUnread(what);
        return;
    }
    auto entry = std::make_shared<InboxEntry>();
    entry->held = size;
    entry->what = what;
    entry->then = std::move(then);
    inbox_.push_back(entry);
    spawnDetached(parseOnWorker(this, entry, std::move(parse)), "McpTransportConnection: parse");
}

Task<void> McpTransportConnection::parseOnWorker(QPointer<McpTransportConnection> self, std::shared_ptr<InboxEntry> entry,
                                                 std::function<std::optional<Json>()> parse)
{
    // The worker alone writes tooComplex until the future is done.
    QFuture<std::optional<Json>> work =
        QtConcurrent::run(blockingWorkPool(), [parse = std::move(parse), entry] { return parseCounted(parse, entry->tooComplex); });
    std::optional<Json> value = co_await awaitFuture(std::move(work));
    // A transport that went away meanwhile drops the message.
    if (!self)
        co_return;
    entry->value = std::move(value);
    entry->ready = true;
    self->drain();
}

void McpTransportConnection::drain()
{
    if (draining_)
        return;
    QPointer<McpTransportConnection> self(this);
    draining_ = true;
    while (!inbox_.empty() && inbox_.front()->ready) {
        const std::shared_ptr<InboxEntry> entry = inbox_.front();
        inbox_.pop_front();
        releaseUnread(std::exchange(entry->held, 0));
        if (entry->tooComplex != McpMessageExcess::none) {
            if (!incomingClosed_)
                Q_EMIT messageRefused(tooComplexText(entry->what, entry->tooComplex));
        } else if (entry->then)
            entry->then(std::move(entry->value));
        else
            entry->step();
        // A listener may have destroyed the transport.
        if (!self)
            return;
    }
    draining_ = false;
}

Task<void> McpSendOrder::Place::turn()
{
    if (ahead && !ahead->isCompleted())
        co_await ahead->future();
}

namespace {
// A lower bound on the bytes message serialises to, counted up to `limit`.
qsizetype serializedAtLeast(const Json& message, qsizetype limit)
{
    qsizetype total = 0;
    const auto walk = [&](const auto& self, const Json& v) -> void {
        if (total >= limit)
            return;
        if (v.is_string())
            total += qsizetype(v.get_ref<const std::string&>().size()) + 2;
        else if (v.is_object())
            for (auto it = v.begin(); it != v.end() && total < limit; ++it) {
                total += qsizetype(it.key().size()) + 4;
                self(self, it.value());
            }
        else if (v.is_array())
            for (auto it = v.begin(); it != v.end() && total < limit; ++it) {
                total += 1;
                self(self, *it);
            }
        else
            total += 4;
    };
    walk(walk, message);
    return total;
}
} // namespace

QString McpTransportConnection::unsentTooLargeText() const
{
    return I(QStringLiteral("The MCP server \"{server}\" does not read what is sent to it: more than {limit} MB wait to be written; the session was ended"),
             {{QStringLiteral("server"), serverNamed(serverName_)}, {QStringLiteral("limit"), QString::number(kMcpMaxUnsentBytes / (1024 * 1024))}});
}

Task<void> McpTransportConnection::send(Json message)
{
    if (writeFailure_)
        std::rethrow_exception(writeFailure_);
    // The transport may go while this waits for a worker or for the message ahead.
    QPointer<McpTransportConnection> self(this);
    McpSendOrder::Place place = order_.take();
    QByteArray bytes;
    if (serializedAtLeast(message, kMcpWorkerSerializeBytes) >= kMcpWorkerSerializeBytes) {
        auto shared = std::make_shared<Json>(std::move(message));
        // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
        Task<QByteArray> serialised = onWorker<QByteArray>(std::function<QByteArray()>([shared] { return toJsonBytes(*shared); }));
        bytes = co_await std::move(serialised);
        message = std::move(*shared);
        if (!self)
            throw McpTransportClosedError(QStringLiteral("the MCP transport was closed"));
    } else {
        bytes = toJsonBytes(message);
    }
    co_await place.turn();
    if (!self)
        throw McpTransportClosedError(QStringLiteral("the MCP transport was closed"));
    if (writeFailure_)
        std::rethrow_exception(writeFailure_);
    const qsizetype size = bytes.size();
    if (unsentBytes_ + bufferedBytes() + size > kMcpMaxUnsentBytes) {
        writeFailure_ = std::make_exception_ptr(FormatError(unsentTooLargeText()));
        deliverError(writeFailure_);
        closeIncoming();
        std::rethrow_exception(writeFailure_);
    }
    unsentBytes_ += size;
    struct Unsent {
        QPointer<McpTransportConnection> owner;
        qsizetype bytes;
        ~Unsent()
        {
            if (owner)
                owner->unsentBytes_ -= bytes;
        }
    } unsent{this, size};
    Task<void> handing = sendMessage(message, std::move(bytes));
    // Handed on: the next message may go.
    place.handedOn();
    co_await std::move(handing);
}

Task<std::optional<Json>> parseMcpMessageText(QByteArray text)
{
    if (text.size() < kMcpWorkerParseBytes)
        co_return parseMcpJson(text);
    // The refusal is carried back as a flag: the worker's exceptions stay on the worker.
    auto tooComplex = std::make_shared<McpMessageExcess>(McpMessageExcess::none);
    QFuture<std::optional<Json>> work = QtConcurrent::run(blockingWorkPool(), [text = std::move(text), tooComplex] {
        return parseCounted([&text] { return parseMcpJson(text); }, *tooComplex);
    });
    std::optional<Json> value = co_await awaitFuture(std::move(work));
    if (*tooComplex != McpMessageExcess::none)
        throw McpMessageTooComplexError(*tooComplex);
    co_return value;
}

} // namespace tallisk
