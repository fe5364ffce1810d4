#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>

class QTimer;
class QWebSocket;

namespace tallisk {

class BackendChannel;

// The realtime connection: one WebSocket for all channels, with heartbeats, and reconnection
// (joined channels join again) after the connection drops.
class BackendRealtime : public QObject {
    Q_OBJECT
public:
    BackendRealtime(QString url, QString anonKey, QObject* parent = nullptr);
    ~BackendRealtime() override;

    // "realtime:" is added in front of the name.
    BackendChannel* channel(const QString& name);
    void removeChannel(BackendChannel* channel);
    // Leaves and drops every channel (sign-out, account switch).
    void removeAllChannels();
    int channelCount() const { return int(channels_.size()); }
    // The bearer for joins; an empty token uses the anon key.
    void setAccessToken(const QString& token);
    bool isConnected() const;
    // Ends when the server has answered the frame sent as `ref`, and so has read every frame
    // sent before it, or when the connection is gone. An empty ref (nothing was sent) ends at once.
    Task<void> answered(QString ref);
    // Drops the socket as a failure would (reconnection follows).
    void dropConnectionForTest();
    void setHeartbeatIntervalForTest(int ms);

private:
    friend class BackendChannel;
    // The frame's ref, or an empty one when there is no connection to send it on.
    QString push(const QString& topic, const QString& event, const Json& payload, const QString& joinRef = {});
    QString accessToken() const;
    void ensureConnected();
    void onText(const QString& text);
    void onDisconnected();

    QString url_;
    QString anonKey_;
    QString accessToken_;
    QWebSocket* socket_;
    QTimer* heartbeat_;
    QTimer* reconnect_;
    int attempts_ = 0;
    qint64 ref_ = 0;
    // The heartbeat still waiting for its reply; one unanswered beat means a dead connection.
    QString pendingHeartbeat_;
    bool connecting_ = false;
    QHash<QString, BackendChannel*> channels_;
    QHash<QString, Completer<void>> awaitedAnswers_;
};

} // namespace tallisk
