#pragma once

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>

namespace tallisk {

class BrowserLibraryController;
class BrowserWindowsDownloadAdapter;
class CcBrowserModel;
class StateContainer;

// What a browser tab owes the account's library while it lives: every page it arrives at goes
// into the history (web page tabs only), and its web view's downloads into the download list.
class CcBrowserTabLibrary : public QObject {
    Q_OBJECT
public:
    CcBrowserTabLibrary(StateContainer& container, CcBrowserModel& model, bool recordHistory);
    ~CcBrowserTabLibrary() override;

private:
    void recordVisit(const QString& url);

    QPointer<CcBrowserModel> model_;
    QPointer<BrowserLibraryController> library_;
    QMetaObject::Connection visits_;
    std::unique_ptr<BrowserWindowsDownloadAdapter> downloads_;
};

} // namespace tallisk
