#pragma once

#include "services/browser/browser_library.h"
#include "utils/async/shared_task.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace tallisk {

class BrowserLibraryRepository;
class Clock;

// The account's download records: live updates from the tabs' web views merged into one list,
// written through the library at most once a second while running and at once when a download
// ends. Records left running by an earlier run come back as interrupted.
class BrowserDownloadService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = qint64(1) << 62;
    static constexpr int kMemoryCap = 1000;

    BrowserDownloadService(QString owner, std::shared_ptr<BrowserLibraryRepository> repository, QString session, Clock* clock = nullptr);
    ~BrowserDownloadService() override;

    const QString& owner() const { return owner_; }
    const QString& session() const { return session_; }
    bool loading() const { return loading_; }
    const std::optional<QString>& error() const { return error_; }
    bool isDisposed() const { return disposed_; }
    // The tabs that follow running downloads can stop them: each offers a canceller that stops
    // the download of an id it follows and says whether it did.
    using Canceller = std::function<bool(const QString& id)>;
    void setCanceller(const QObject* tab, Canceller canceller);
    bool canCancel() const { return !cancellers_.isEmpty(); }

    // The first call starts reading the stored records; later calls share it.
    SharedFuture<void> initialize();
    // One update map of a tab; malformed or foreign ones are ignored.
    void accept(const Json& update);
    // Newest first.
    std::vector<BrowserDownload> items() const;
    const BrowserDownload* find(const QString& id) const;
    Task<void> flush();
    Task<void> remove(QString id);
    Task<void> cancel(QString id);
    Task<void> clearFinished();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    Task<void> load();
    static Task<void> writeBatch(std::vector<BrowserDownload> batch, SharedFuture<void> previous,
                                 std::shared_ptr<BrowserLibraryRepository> repository, QPointer<BrowserDownloadService> self);

    QString owner_;
    std::shared_ptr<BrowserLibraryRepository> repository_;
    QString session_;
    Clock* clock_;
    QList<QString> order_;
    QHash<QString, BrowserDownload> records_;
    QList<QString> dirty_;
    SharedFuture<void> writeChain_;
    std::optional<SharedFuture<void>> initialization_;
    QTimer* flushTimer_ = nullptr;
    bool disposed_ = false;
    QSet<QString> removed_;
    QHash<const QObject*, Canceller> cancellers_;
    bool loading_ = true;
    std::optional<QString> error_;
    TaskScope scope_;
};

// "1023 B", "1.0 KB", "1.5 MB", "2.0 GB".
QString browserDownloadSize(qint64 bytes);

} // namespace tallisk
