#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <functional>

class QWebEnginePage;

namespace tallisk::webview_host {

class DevToolsFrontend;

// The DevTools connection of one page: calls matched to replies by id, each within its time
// limit, events sent on as "devToolsEvent". The front end is made on the first call and again
// after it closed.
class DevToolsSession : public QObject {
public:
    DevToolsSession(QWebEnginePage* page, std::function<void(Json)> onEvent);
    ~DevToolsSession() override;
    Task<Json> call(QString method, QString paramsText, int limitMs);

    // What waits on the page now will not be answered (its renderer ended).
    void failPending(const QString& why);

private:
    void start();
    void closed(const QString& why);
    void onMessage(const QString& text);
    void fail(const QString& why);
    QPointer<QWebEnginePage> page_;
    std::function<void(Json)> onEvent_;
    DevToolsFrontend* frontend_ = nullptr;
    bool ready_ = false;
    QStringList queued_;
    QString pieces_;
    int piecesLeft_ = 0;
    QHash<qint64, Completer<Json>> pending_;
    qint64 lastId_ = 0;
};

} // namespace tallisk::webview_host
