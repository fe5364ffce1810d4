/*
 * Runs a small HTTP listener on the loopback address and turns one browser redirect into a result
 * that a coroutine awaits. Each connection's bytes are gathered until the request head is
 * complete, then the path and the state are checked in turn. A request that fails a check gets an
 * error status and leaves the pending result untouched. Binding comes first, since the redirect
 * address contains the port actually obtained.
 */
#include "services/mcp/auth/oauth_callback_server.h"

#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/same_secret.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace tallisk {

namespace {

// A redirect is one short line; anything longer is not a browser coming back.
constexpr qsizetype kMaxRequestHead = 16 * 1024;

// One pass over the input, so the ampersands of the entities it writes are not escaped again.
QString escapeHtml(const QString& s)
{
    QString out;
    out.reserve(s.size());
    for (QChar c : s) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '"': out += QStringLiteral("&quot;"); break;
        case '\'': out += QStringLiteral("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

// Keeps an absent parameter apart from an empty one: "error=" gives an empty string, which
// onReadable still treats as an error, while no "error" at all gives none.
std::optional<QString> param(const QUrlQuery& q, const char* name)
{
    const QString key = QString::fromLatin1(name);
    if (!q.hasQueryItem(key))
        return std::nullopt;
    return q.queryItemValue(key, QUrl::FullyDecoded);
}

void answer(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : status == 404 ? " Not Found" : " Bad Request") + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    // The length counts bytes, not characters, so callers pass a body that is already encoded.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    // Closes only after the queued bytes have been written; an abort here could cut the page
    // short.
    socket->disconnectFromHost();
}

} // namespace

OAuthCallbackServer::OAuthCallbackServer(QString expectedState)
    : expectedState_(std::move(expectedState)), server_(std::make_unique<QTcpServer>())
{
}

OAuthCallbackServer::~OAuthCallbackServer()
{
    close();
}

std::unique_ptr<OAuthCallbackServer> OAuthCallbackServer::bind(QString expectedState, std::optional<int> port)
{
    if (expectedState.isEmpty())
        throw StateError(QStringLiteral("OAuth callback needs the flow's state"));
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<OAuthCallbackServer> s(new OAuthCallbackServer(std::move(expectedState)));
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!s->server_->listen(QHostAddress::LocalHost, quint16(port.value_or(0))))
        throw Error(ErrorKind::network, QStringLiteral("SocketException: ") + s->server_->errorString() + QStringLiteral(" (127.0.0.1:%1)").arg(port.value_or(0)),
                    QStringLiteral("socket"));
    connect(s->server_.get(), &QTcpServer::newConnection, s.get(), &OAuthCallbackServer::onConnection);
    return s;
}

quint16 OAuthCallbackServer::port() const
{
    return server_->serverPort();
}

QString OAuthCallbackServer::redirectUri() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port()) + kPath;
}

Task<OAuthCallbackResult> OAuthCallbackServer::waitForResult(int waitMs)
{
    // The timeout wraps a coroutine awaiting the shared future, and an empty outcome means that
    // waitMs ran out first.
    auto future = result_.future();
    auto wait = [future]() -> Task<OAuthCallbackResult> { co_return co_await future; };
    auto got = co_await withTimeout(wait, waitMs);
    if (!got)
        throw TimeoutError(QStringLiteral("OAuth callback timed out"));
    co_return *got;
}

void OAuthCallbackServer::close()
{
    if (!server_)
        return;
    // Signals are cut before sockets are dropped, so no handler runs on this object during
    // teardown, including from the destructor.
    disconnect(server_.get(), nullptr, this, nullptr);
    server_->close();
    for (QTcpSocket* s : findChildren<QTcpSocket*>()) {
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
}

void OAuthCallbackServer::onConnection()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Sockets start as children of the QTcpServer; taking them over is what lets close() find
        // them with findChildren.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void OAuthCallbackServer::onReadable(QTcpSocket* socket)
{
    // A head may arrive in several pieces, so the part read so far is kept in a property on the
    // socket and joined with the new bytes.
    QByteArray buffered = socket->property("head").toByteArray() + socket->readAll();
    const qsizetype end = buffered.indexOf("\r\n\r\n");
    if (end < 0) {
        // Only an unfinished head is measured: at 16384 bytes it still waits for more, at 16385 it
        // is refused.
        if (buffered.size() > kMaxRequestHead) {
            answer(socket, 400, {}, {});
            return;
        }
        socket->setProperty("head", buffered);
        return;
    }
    socket->setProperty("head", QByteArray());
    // One request per connection: later bytes on this socket no longer reach this method.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // "GET /oauth/callback?code=x HTTP/1.1" splits into three parts, and the middle one is the
    // target.
    const QList<QByteArray> requestLine = buffered.left(buffered.indexOf("\r\n")).split(' ');
    if (requestLine.size() < 3) {
        answer(socket, 400, {}, {});
        return;
    }
    const QUrl target(QString::fromLatin1(requestLine[1]), QUrl::StrictMode);
    // Browsers may ask for other paths too, such as a site icon; those get 404 and do not disturb
    // the wait.
    if (!target.isValid() || target.path(QUrl::FullyEncoded) != kPath) {
        answer(socket, 404, {}, {});
        return;
    }
    // QUrlQuery leaves "+" alone, so form-style spaces are rewritten before decoding: "a+b%2Bc"
    // becomes "a%20b%2Bc" and decodes to "a b+c".
    const QUrlQuery query(target.query(QUrl::FullyEncoded).replace(QLatin1Char('+'), QStringLiteral("%20")));
    OAuthCallbackResult r{param(query, "code"), param(query, "state"), param(query, "error"), param(query, "error_description")};
    // Checked before code or error is looked at, so even a reported denial counts only with the
    // right state.
    if (!r.state || !sameSecret(*r.state, expectedState_)) {
        answer(socket, 400, "text/html; charset=utf-8",
               QByteArrayLiteral("<!doctype html><html><body><h2>Not this sign-in</h2><p>This page does not belong to the sign-in "
                                 "Tallisk is waiting for.</p></body></html>"));
        return;
    }
    QString page;
    if (r.error)
        page = QStringLiteral("<!doctype html><html><body><h2>Authorization failed</h2><p>") + escapeHtml(*r.error) + QStringLiteral(": ") +
               escapeHtml(r.errorDescription.value_or(QString())) + QStringLiteral("</p><p>You can close this tab.</p></body></html>");
    else
        page = QStringLiteral("<!doctype html><html><body><h2>Authorization complete</h2><p>You can close this tab and return to Tallisk.</p></body></html>");
    answer(socket, 200, "text/html; charset=utf-8", page.toUtf8());
    // Moves r away, so the page has to be built from it first.
    result_.complete(std::move(r));
}

} // namespace tallisk
