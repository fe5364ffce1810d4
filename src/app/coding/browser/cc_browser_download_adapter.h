#pragma once

#include <QtCore/QHash>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

class BrowserDownloadService;
class WindowsBrowserController;
struct WebviewDownloadEvent;

// Turns one tab's web view download events into updates of the account's download service.
// Downloads the tab still follows when it goes end as interrupted.
class BrowserWindowsDownloadAdapter : public QObject {
    Q_OBJECT
public:
    BrowserWindowsDownloadAdapter(WindowsBrowserController& controller, std::shared_ptr<BrowserDownloadService> service);
    ~BrowserWindowsDownloadAdapter() override;

    void dispose();

private:
    void onEvent(const WebviewDownloadEvent& event);

    QPointer<WindowsBrowserController> controller_;
    std::shared_ptr<BrowserDownloadService> service_;
    QMetaObject::Connection events_;
    // "url\npath" to the download id.
    QHash<QString, QString> ids_;
    bool disposed_ = false;
};

} // namespace tallisk
