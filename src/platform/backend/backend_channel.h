#pragma once

#include "utils/json.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

class BackendRealtime;

// One realtime channel: row changes, broadcast and presence. Callbacks run on the UI thread.
class BackendChannel : public QObject {
    Q_OBJECT
public:
    enum class Status { Closed, Joining, Joined, Errored };

    // event: "INSERT", "UPDATE", "DELETE" or "*"; filter such as "user_id=eq.<id>".
    // The callback gets {"eventType", "table", "new", "old"}.
    BackendChannel& onRowChange(const QString& event, const QString& table, const QString& filter, std::function<void(const Json&)> callback);
    BackendChannel& onBroadcast(const QString& event, std::function<void(const Json&)> callback);
    // Called with the whole presence state (key -> list of metas) after every change.
    BackendChannel& onPresence(std::function<void(const Json&)> callback);
    BackendChannel& receiveOwnBroadcasts(bool on);
    BackendChannel& presenceKey(const QString& key);
    // A private channel is joined as the signed-in user and admits only users the server lets
    // in (the user's own "remote:" channel); it is apart from the public one of the same name.
    BackendChannel& privateChannel(bool on);

    void subscribe();
    // The leave's ref (see BackendRealtime::answered), empty when nothing was sent.
    QString unsubscribe();
    void sendBroadcast(const QString& event, const Json& payload);
    void track(const Json& meta);
    Status status() const { return status_; }
    QString topic() const { return topic_; }

Q_SIGNALS:
    void statusChanged(tallisk::BackendChannel::Status status);

private:
    friend class BackendRealtime;
    BackendChannel(BackendRealtime* realtime, QString topic);

    struct RowBinding {
        QString event;
        QString table;
        QString filter;
        std::function<void(const Json&)> callback;
        qint64 serverId = -1;
    };

    void join();
    void handle(const QString& event, const Json& payload, const Json& ref);
    void setStatus(Status s);

    BackendRealtime* realtime_;
    QString topic_;
    QList<RowBinding> rows_;
    QList<QPair<QString, std::function<void(const Json&)>>> broadcasts_;
    std::function<void(const Json&)> presence_;
    Json presenceState_ = Json::object();
    Json tracked_;
    bool self_ = false;
    bool private_ = false;
    QString presenceKey_;
    QString joinRef_;
    bool wanted_ = false;
    Status status_ = Status::Closed;
};

} // namespace tallisk
