/*
 * Gives tests blocking access to a running TestBackend over HTTP requests, raw TCP bytes and a
 * WebSocket. BackendCaller reads the url and the anonymous key from the fixture for each request,
 * waits for the reply and copies it into a BackendReply. signUp chains two such calls into a
 * session, from which bearer and userId take what later calls need. RealtimeSocket collects frames
 * in the order they come, and replyTo and heard search that list. Failed waits and statuses are
 * recorded as gtest expectations, which do not stop the test.
 */
#pragma once

// Plain HTTP and WebSocket calls on a test backend, as an outside client makes them.
#include "localbackend/test_backend_fixture.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>

#include <gtest/gtest.h>

#include <memory>

namespace tallisk::localbackend {

struct BackendReply {
    // Stays 0 when no HTTP status arrived, for example when the connection failed.
    int status = 0;
    // Null when raw is not JSON; raw keeps the bytes either way.
    Json body;
    QByteArray raw;
    QList<QNetworkReply::RawHeaderPair> headers;

    // HTTP header names ignore case, so "content-type" finds "Content-Type". Of repeated headers
    // the first is returned, and an absent one gives an empty array.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return {};
    }
};

using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

class BackendCaller {
public:
    explicit BackendCaller(TestBackend& server) : server_(server) {}

    BackendReply call(const QByteArray& method, const QString& path, const QByteArray& body = {}, const HeaderPairs& headers = {}, bool withKey = true)
    {
        QNetworkRequest req(QUrl(server_.backend->url() + path));
        // A 3xx answer must reach the test with its own status and headers, instead of being
        // followed to its target.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (withKey)
            req.setRawHeader("apikey", server_.backend->anonKey().toUtf8());
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // Set last, so a pair named "apikey" or "Content-Type" replaces the value set above.
        for (const auto& [k, v] : headers)
            req.setRawHeader(k, v);
        QNetworkReply* reply = net_.sendCustomRequest(req, method, body);
        EXPECT_TRUE(test::waitUntil([&] { return reply->isFinished(); }, 10000));
        BackendReply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.raw = reply->readAll();
        out.body = tryParseJson(out.raw).value_or(Json());
        out.headers = reply->rawHeaderPairs();
        // The fields above are copies, so the returned value does not depend on the reply.
        reply->deleteLater();
        return out;
    }

    // The session of a new user: {"access_token", "refresh_token", "user": {"id"}}.
    Json signUp(const QString& email, const Json& data = Json::object())
    {
        const Json account{{"email", email.toStdString()}, {"password", "password-1"}};
        // "data" goes into a copy, so that the token request below carries the email and the
        // password alone.
        Json request = account;
        request["data"] = data;
        BackendReply r = call("POST", QStringLiteral("/auth/v1/signup"), toJsonBytes(request));
        EXPECT_EQ(r.status, 200) << r.raw.constData();
        // Sign-up answers without a session, as it does for a taken address.
        BackendReply s = call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), toJsonBytes(account));
        EXPECT_EQ(s.status, 200) << s.raw.constData();
        return s.body;
    }

    static QByteArray bearer(const Json& session) { return "Bearer " + QByteArray::fromStdString(session.value("access_token", std::string())); }
    // The session must hold "user", since operator[] on a const Json needs an existing key. A user
    // without an id gives an empty string.
    static QString userId(const Json& session) { return QString::fromStdString(session["user"].value("id", std::string())); }

    // The head of the reply to bytes written as they are, or what came before the peer closed.
    QByteArray rawHttp(const QByteArray& request)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server_.backend->port());
        EXPECT_TRUE(test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
        s.write(request);
        QByteArray got;
        // Bytes are read before the state is checked, so those that came along with the close are
        // kept. The outcome is left to the caller: got may be empty, or run past the head into the
        // body.
        test::waitUntil([&] {
            got += s.readAll();
            return got.contains("\r\n\r\n") || s.state() == QAbstractSocket::UnconnectedState;
        }, 10000);
        return got;
    }

    // The last mail of the outbox.
    Json lastMail()
    {
        QFile f(server_.dir.path() + QStringLiteral("/mail.jsonl"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // The file holds one JSON text per line; without trimmed() the newline at its end would
        // make the last part empty.
        return parseJson(f.readAll().trimmed().split('\n').back());
    }

private:
    // The fixture is held rather than its LocalBackend, because stop and start replace that
    // object. It must outlive this caller.
    TestBackend& server_;
    QNetworkAccessManager net_;
};

// One write of a table of writes a test makes, each with what it expects.
struct WriteAttempt {
    const char* name;
    QByteArray method;
    QString path;
    Json body;
    HeaderPairs headers;
};

// A raw realtime socket that keeps every frame it gets.
struct RealtimeSocket {
    QWebSocket ws;
    QList<Json> frames;

    RealtimeSocket(TestBackend& server, const QString& key)
    {
        // Connected before open, so a frame sent right after the handshake is not lost.
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString& t) { frames.append(parseJson(t.toUtf8())); });
        // The key is appended after arg() has run, so a percent sign in it is not read as a
        // placeholder.
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=1.0.0&apikey=").arg(server.backend->port()) + key));
        EXPECT_TRUE(test::waitUntil([&] { return ws.state() == QAbstractSocket::ConnectedState; }));
    }

    // ref also serves as join_ref. Give each push a ref of its own, since replyTo tells replies
    // apart by it alone.
    void push(const std::string& topic, const std::string& event, const Json& payload, const std::string& ref)
    {
        ws.sendTextMessage(toJsonText(Json{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", ref}}));
    }

    // The reply to the frame of that ref, once it came.
    Json replyTo(const std::string& ref)
    {
        Json found;
        // Each round scans the whole list, so a reply that came before this call counts too, and
        // the last match wins. After 5 s without one the result stays null.
        test::waitUntil([&] {
            for (const Json& f : frames)
                if (f.value("event", std::string()) == "phx_reply" && f.value("ref", Json()) == Json(ref))
                    found = f;
            return !found.is_null();
        }, 5000);
        return found;
    }

    // Looks at the frames received so far and does not wait. text is sought in the compact dump of
    // the whole frame, so write "id":1 without a space after the colon.
    bool heard(const std::string& event, const std::string& text) const
    {
        for (const Json& f : frames)
            if (f.value("event", std::string()) == event && f.dump().find(text) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace tallisk::localbackend
