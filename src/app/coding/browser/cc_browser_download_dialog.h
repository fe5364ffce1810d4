#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <memory>

namespace tallisk {

class AppDialogRoute;
class AppTextField;
class BrowserDownloadService;
class StateContainer;
struct BrowserDownload;

// The account's download records, newest first, with search, open, show in folder, remove
// and clearing of finished records.
class CcBrowserDownloadsView : public QWidget {
    Q_OBJECT
public:
    CcBrowserDownloadsView(std::shared_ptr<BrowserDownloadService> service, QWidget* parent = nullptr);

    BrowserDownloadService* service() const { return service_.get(); }
    // The search text, trimmed.
    const QString& query() const { return query_; }
    void setQuery(const QString& text);
    // Status line of a record: "1.5 MB / 3.0 MB", "Interrupted" and so on.
    static QString statusText(const BrowserDownload& record);

    void rebuild();

private:
    QWidget* row(const BrowserDownload& record);
    void choose(const BrowserDownload& record, const QString& action);

    std::shared_ptr<BrowserDownloadService> service_;
    QString query_;
    QWidget* errorLabel_ = nullptr;
    QWidget* area_ = nullptr;
};

// Opens the dialog over the window of context; it closes itself when the account changes.
AppDialogRoute* showBrowserDownloads(QWidget* context, StateContainer& container);

} // namespace tallisk
