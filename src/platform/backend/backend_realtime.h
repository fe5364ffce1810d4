#pragma once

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
    // Drops the socket as a failure would (reconnection follows).
    void dropConnectionForTest();
    void setHeartbeatIntervalForTest(int ms);

private:
    friend class BackendChannel;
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
};

} // namespace tallisk
