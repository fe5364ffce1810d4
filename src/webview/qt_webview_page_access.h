#pragma once

// What a page may reach outside itself: the requests it makes, the system clipboard and the
// files the browser writes for it.

#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>

#include <optional>

class QWebEnginePage;

namespace tallisk::webview_host {

bool isFileScheme(const QUrl& url);

// Requests of one page. A file page never reaches the network: what it read could go with
// the request. Its reads stay under the root the user opened it with; each document keeps
// its own root, so going back to a page after a wider one was opened does not widen it. An
// emulated user agent replaces the default one.
class HostInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    QByteArray userAgent;
    bool restrictFiles = false;
    QPointer<QWebEnginePage> page;

    // The root for the file the application loads next.
    void setNextRoot(const QString& root);
    // The application loads an address: a file gets the root set for it.
    void loading(const QUrl& url);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    // Loads the user started or steps through history: no page put anything into them.
    static bool userNavigation(const QWebEngineUrlRequestInfo& info);
    bool fileAllowed(const QWebEngineUrlRequestInfo& info, bool mainFrame, const QUrl& current);

    std::optional<QString> nextRoot_;
    QHash<QString, QString> rootOfDocument_;
};

// The system clipboard's sequence: one more with every change of its content, whoever made it.
qint64 clipboardSequence();
Json hostClipboardCall(const QString& method, const Json& argument, qint64 documentGeneration);
// Writes bytes the browser produced below the given root; the path may not leave it.
QString hostWriteAsset(const Json& argument);

} // namespace tallisk::webview_host
