/*
 * Tracks the downloads of one owner and session in memory and saves them through the library
 * repository. Updates arrive as JSON in accept(), which checks them, replaces the record, marks
 * its id dirty and announces the change. flush() turns the dirty ids into a batch and queues it
 * behind the previous one, at once when a download has stopped running and by a one-second timer
 * while it runs. initialize() adds the stored records to whatever has already arrived. Coroutines
 * can outlive the service, so after an await they check for disposal before they go on with its
 * members.
 */
#include "services/browser/browser_download_service.h"

#include "services/browser/browser_library_repository.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/time.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// A missing key or NaN counts as 0, while a value that is not a number gives nullopt and makes
// accept() drop the update. Fractions are cut and the range is clamped: 12.9 becomes 12 and -5
// becomes 0.
std::optional<qint64> byteCount(const Json& update, const char* key)
{
    if (!update.contains(key))
        return 0;
    const Json& v = update[key];
    if (!v.is_number())
        return std::nullopt;
    const double d = v.get<double>();
    if (std::isnan(d))
        return 0;
    const double cut = std::trunc(d);
    // Compared as a double first, because converting an out-of-range double to qint64 is
    // undefined.
    if (cut >= double(BrowserDownloadService::kMaxBytes))
        return BrowserDownloadService::kMaxBytes;
    return cut <= 0 ? 0 : qint64(cut);
}

std::optional<QString> textField(const Json& update, const char* key)
{
    if (!update.contains(key) || !update[key].is_string())
        return std::nullopt;
    return QString::fromStdString(update[key].get<std::string>());
}

} // namespace

BrowserDownloadService::BrowserDownloadService(QString owner, std::shared_ptr<BrowserLibraryRepository> repository, QString session,
                                               Clock* clock)
    : owner_(std::move(owner)), repository_(std::move(repository)), session_(std::move(session)), clock_(clock ? clock : &Clock::system()),
      writeChain_(completedFuture())
{
}

BrowserDownloadService::~BrowserDownloadService() { dispose(); }

SharedFuture<void> BrowserDownloadService::initialize()
{
    // The load starts once; later callers share the same future.
    if (!initialization_)
        initialization_ = shareTask(scope_.run([this] { return load(); }));
    return *initialization_;
}

Task<void> BrowserDownloadService::load()
{
    try {
        auto reading = repository_->downloads();
        const std::vector<BrowserDownload> stored = co_await std::move(reading);
        if (disposed_)
            co_return;
        for (BrowserDownload record : stored) {
            // An update accepted while the read was pending is newer than the stored row, so it
            // wins.
            if (records_.contains(record.id))
                continue;
            // Nothing survives a restart: a download that was running is gone now.
            if (record.state == BrowserDownloadState::running)
                record.state = BrowserDownloadState::interrupted;
            order_ << record.id;
            records_.insert(record.id, record);
        }
        // Queued as dirty so that the flush below also writes the corrected state to the
        // repository.
        for (const QString& id : std::as_const(order_))
            if (records_[id].state == BrowserDownloadState::interrupted && !dirty_.contains(id))
                dirty_ << id;
        loading_ = false;
        Q_EMIT changed();
        co_await flush();
    } catch (const CancelledError&) {
        // The service is gone: nothing of it may be touched.
        throw;
    } catch (...) {
        if (disposed_)
            co_return;
        loading_ = false;
        error_ = QStringLiteral("Download tracking is unavailable. Rebuild and restart the desktop app.");
        Q_EMIT changed();
    }
}

void BrowserDownloadService::accept(const Json& update)
{
    if (disposed_ || !update.is_object())
        return;
    const auto owner = textField(update, "owner");
    const auto session = textField(update, "session");
    const auto id = textField(update, "downloadId");
    const auto name = textField(update, "name");
    const auto stateName = textField(update, "state");
    // A missing owner or session is an empty optional and so never equals the expected value. Ids
    // in removed_ are refused, so that a late event cannot bring back a download the user removed.
    if (owner != owner_ || session != session_ || !id || id->isEmpty() || removed_.contains(*id) || !name || !stateName)
        return;
    const auto state = browserDownloadStateByName(*stateName);
    if (!state)
        return;
    const auto previous = records_.constFind(*id);
    // A final record takes no more updates, so late progress cannot reopen it.
    if (previous != records_.constEnd() && previous->isFinal())
        return;
    const auto received = byteCount(update, "received");
    const auto total = byteCount(update, "total");
    if (!received || !total)
        return;
    BrowserDownload record;
    record.id = *id;
    record.name = *name;
    // The first start time is carried over, which keeps the place in items() stable while progress
    // comes in. It is read before the insert below, which may invalidate the iterator.
    record.startedAt = previous != records_.constEnd() ? previous->startedAt : clock_->nowUtc();
    record.url = browserDownloadSafeUrl(textField(update, "url").value_or(QString()));
    record.path = textField(update, "path").value_or(QString());
    record.state = *state;
    record.received = *received;
    record.total = *total;
    const auto error = textField(update, "error");
    // Just the presence of an error matters; its text is replaced by a fixed message.
    record.error = error && !error->isEmpty() ? QStringLiteral("Download failed. Please try again from the website.") : QString();
    if (!records_.contains(*id))
        order_ << *id;
    records_.insert(*id, record);
    if (!dirty_.contains(*id))
        dirty_ << *id;
    // items() is sorted newest first, so the reverse walk finds the oldest record that is not
    // running. Running downloads are never dropped, so the map may exceed the cap while all of
    // them run. The stored row is not deleted here.
    if (records_.size() > kMemoryCap) {
        const auto sorted = items();
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
            if (it->state != BrowserDownloadState::running) {
                records_.remove(it->id);
                order_.removeOne(it->id);
                dirty_.removeOne(it->id);
                break;
            }
    }
    Q_EMIT changed();
    // A slot connected to changed() may have disposed of the service, and no timer or flush should
    // start after that.
    if (disposed_)
        return;
    if (*state != BrowserDownloadState::running) {
        // A state other than running is saved without waiting for the timer.
        spawnDetached(flush(), "browser download flush");
    } else if (!flushTimer_) {
        // A pending timer is not restarted by further updates. Steady progress is therefore saved
        // about once a second instead of being put off again and again.
        flushTimer_ = new QTimer(this);
        flushTimer_->setSingleShot(true);
        connect(flushTimer_, &QTimer::timeout, this, [this] {
            // Deleted later because this runs inside the timer's own signal. Clearing the pointer
            // lets the next update start a new timer.
            flushTimer_->deleteLater();
            flushTimer_ = nullptr;
            spawnDetached(flush(), "browser download flush");
        });
        flushTimer_->start(1000);
    }
}

std::vector<BrowserDownload> BrowserDownloadService::items() const
{
    std::vector<BrowserDownload> out;
    for (const QString& id : order_)
        out.push_back(records_.value(id));
    // Newest first; the stable sort keeps the order of arrival for equal start times.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.startedAt > b.startedAt; });
    return out;
}

// The pointer leads into records_ and holds only until that map changes, so it must not be kept
// across an await.
const BrowserDownload* BrowserDownloadService::find(const QString& id) const
{
    const auto it = records_.constFind(id);
    return it == records_.constEnd() ? nullptr : &*it;
}

Task<void> BrowserDownloadService::flush()
{
    std::vector<BrowserDownload> batch;
    for (const QString& id : std::as_const(dirty_))
        if (records_.contains(id))
            batch.push_back(records_.value(id));
    // Cleared before the write starts, so a change that arrives during the write marks its id
    // again and goes into the next batch.
    dirty_.clear();
    // The new batch receives the old chain as its predecessor and then becomes the chain itself,
    // so awaiting it also waits for all earlier batches.
    writeChain_ = shareTask(writeBatch(std::move(batch), writeChain_, repository_, this));
    co_await writeChain_;
}

// Batches run one after another, so a later state never lands before an earlier one; the
// chain itself never fails.
Task<void> BrowserDownloadService::writeBatch(std::vector<BrowserDownload> batch, SharedFuture<void> previous,
                                              std::shared_ptr<BrowserLibraryRepository> repository, QPointer<BrowserDownloadService> self)
{
    co_await previous;
    try {
        for (const BrowserDownload& record : batch) {
            auto save = repository->saveDownload(record);
            co_await std::move(save);
        }
    } catch (...) {
        if (!self || self->disposed_)
            co_return;
        // The whole batch is marked again, including records saved before the failure, and the
        // next flush retries it. Records removed in the meantime are left out.
        for (const BrowserDownload& record : batch)
            if (self->records_.contains(record.id) && !self->dirty_.contains(record.id))
                self->dirty_ << record.id;
        self->error_ = QStringLiteral("Download records could not be saved.");
        Q_EMIT self->changed();
    }
}

Task<void> BrowserDownloadService::remove(QString id)
{
    const BrowserDownload* record = find(id);
    if (disposed_ || !record || record->state == BrowserDownloadState::running)
        co_return;
    QPointer<BrowserDownloadService> self(this);
    const auto repository = repository_;
    // Pending writes go first; a save that landed after the removal could put the row back.
    co_await flush();
    if (!self || self->disposed_)
        co_return;
    auto removal = repository->removeDownload(id);
    co_await std::move(removal);
    if (!self || self->disposed_)
        co_return;
    // Reached only once the repository has removed the row. If that throws, the download stays in
    // the list.
    removed_.insert(id);
    dirty_.removeOne(id);
    records_.remove(id);
    order_.removeOne(id);
    Q_EMIT changed();
}

void BrowserDownloadService::setCanceller(const QObject* tab, Canceller canceller)
{
    // An empty canceller unregisters the tab.
    if (canceller)
        cancellers_.insert(tab, std::move(canceller));
    else
        cancellers_.remove(tab);
    Q_EMIT changed();
}

Task<void> BrowserDownloadService::cancel(QString id)
{
    // Iterates over a copy, since a canceller may call setCanceller() and change the map during
    // the loop.
    const auto cancellers = cancellers_;
    for (const Canceller& canceller : cancellers)
        if (canceller(id))
            co_return;
    throw StateError(QStringLiteral("Download cancellation is unavailable."));
}

Task<void> BrowserDownloadService::clearFinished()
{
    if (disposed_)
        co_return;
    QPointer<BrowserDownloadService> self(this);
    // items() returns a copy, so remove() can change the records while the loop runs. Downloads
    // that finish after this point are judged by their copied state and stay.
    for (const BrowserDownload& record : items()) {
        if (!self || self->disposed_)
            co_return;
        if (record.state != BrowserDownloadState::running) {
            auto removal = remove(record.id);
            co_await std::move(removal);
        }
    }
}

void BrowserDownloadService::dispose()
{
    if (disposed_)
        return;
    // Set first, so that accept() and remove() refuse further work. flush() does not look at it,
    // which lets the last batch go out.
    disposed_ = true;
    if (flushTimer_) {
        flushTimer_->stop();
        flushTimer_->deleteLater();
        flushTimer_ = nullptr;
    }
    // The last batch still runs after the service goes; it holds the repository.
    spawnDetached(flush(), "browser download flush");
}

QString browserDownloadSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1073741824)
        return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

} // namespace tallisk
