/*
 * Lists rows that an asynchronous source delivers in pages, and loads their pictures on demand.
 * setSource starts a fetch from offset 0 whose result replaces the listed rows; after that the
 * view's fetchMore appends pages until one comes back short. A generation number ties a fetch to
 * its source, so late results of a replaced source are dropped. Pictures take their own path:
 * data() asks, loadImage queues the loader, and changed() tells the view when the result is stored
 * under the row's id. appListPages makes a source out of a function that builds the whole list at
 * once.
 */
#include "app/components/app_row_list_model.h"

#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

#include <mutex>

namespace tallisk {

namespace {

// Shared by the page reads of one source. The lock is held during build, so a second read arriving
// meanwhile waits and then slices the same rows.
struct BuiltRows {
    std::mutex lock;
    std::function<std::vector<AppListRow>()> build;
    std::optional<std::vector<AppListRow>> rows;
    // The catalog's revision the rows were built in: their texts are in that language.
    int language = -1;
};

// A coroutine of its own, not a capturing lambda: its arguments live in its frame.
Task<std::vector<AppListRow>> sliceOnWorker(std::shared_ptr<BuiltRows> built, int offset, int limit)
{
    // The language revision is captured here, before the work is handed to the worker.
    std::function<std::vector<AppListRow>()> slice = [built, offset, limit, language = I18n::revision().value()] {
        std::lock_guard<std::mutex> held(built->lock);
        if (!built->rows || built->language != language) {
            built->rows = built->build();
            built->language = language;
        }
        const std::vector<AppListRow>& all = *built->rows;
        // Both ends are clamped to the list: with 450 rows, offset 400 and limit 200 give rows 400
        // to 449, and an offset past the end gives an empty page.
        const size_t from = std::min(all.size(), size_t(std::max(0, offset)));
        const size_t to = std::min(all.size(), from + size_t(std::max(0, limit)));
        return std::vector<AppListRow>(all.begin() + qsizetype(from), all.begin() + qsizetype(to));
    };
    std::vector<AppListRow> rows = co_await onWorker(std::move(slice));
    co_return rows;
}

} // namespace

AppListPageSource appListPages(std::function<std::vector<AppListRow>()> build)
{
    // The rows built at the first read serve later pages until the language changes, so showing
    // changed data takes a new source from appListPages.
    auto built = std::make_shared<BuiltRows>();
    built->build = std::move(build);
    return [built](int offset, int limit) { return sliceOnWorker(built, offset, limit); };
}

namespace {
// Pictures kept per list; past it the ones of rows no longer painted are asked for again.
constexpr int kKeptImages = 400;
} // namespace

AppRowListModel::AppRowListModel(QObject* parent) : QAbstractListModel(parent)
{
    // The rows' texts were made on a worker in the language of then: read again in place.
    watchI18n(this, [this] {
        if (AppListPageSource again = source_)
            setSource(std::move(again), true);
    });
}

AppRowListModel::~AppRowListModel() = default;

void AppRowListModel::setSource(AppListPageSource source, bool keepPlace)
{
    source_ = std::move(source);
    // Makes a fetch still under way stale. That fetch will then leave the flags alone, which is
    // why fetching_ is reset here.
    ++generation_;
    fetching_ = false;
    replacing_ = true;
    keptPlace_ = keepPlace;
    error_.reset();
    if (!keepPlace)
        loaded_ = false;
    fetch(keepPlace ? std::max(kPage, int(rows_.size())) : kPage);
}

void AppRowListModel::setImageLoader(std::function<Task<AppListImage>(AppListRow)> loader)
{
    loader_ = std::move(loader);
    images_.clear();
    imagesAsked_.clear();
}

const AppListRow* AppRowListModel::rowAt(int row) const
{
    // The pointer is into rows_, so it must not be kept across a page landing.
    return row >= 0 && size_t(row) < rows_.size() ? &rows_[size_t(row)] : nullptr;
}

int AppRowListModel::rowOf(const QString& id) const { return index_.value(id, -1); }

void AppRowListModel::changed(const QString& id, int role)
{
    // An id that isn't listed is passed over quietly. Its busy or target mark is still stored, and
    // data() shows it once the row lands.
    const int row = rowOf(id);
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row), {role});
}

void AppRowListModel::setBusy(const QString& id, bool busy)
{
    if (busy == busy_.contains(id))
        return;
    if (busy)
        busy_.insert(id);
    else
        busy_.remove(id);
    changed(id, busyRole);
}

void AppRowListModel::setTarget(const QString& id)
{
    if (id == target_)
        return;
    const QString old = target_;
    target_ = id;
    changed(old, targetRole);
    changed(id, targetRole);
}

int AppRowListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant AppRowListModel::data(const QModelIndex& index, int role) const
{
    const AppListRow* row = rowAt(index.row());
    if (!row || index.parent().isValid())
        return {};
    switch (role) {
    case titleRole: return row->title;
    case subtitleRole: return row->subtitle;
    case glyphRole: return row->glyph;
    case flagRole: return row->flagged;
    case idRole: return row->id;
    case busyRole: return busy_.contains(row->id);
    case targetRole: return !target_.isEmpty() && target_ == row->id;
    // Reading the accent starts no load; it arrives together with the picture.
    case accentRole: return images_.value(row->id).accent;
    case imageRole: {
        const auto it = images_.constFind(row->id);
        if (it != images_.cend())
            return it->image;
        // Asked for only by a view painting the row: a picture per card on screen, not per row.
        loadImage(*row);
        return {};
    }
    default: return {};
    }
}

void AppRowListModel::loadImage(const AppListRow& row) const
{
    if (!loader_ || imagesAsked_.contains(row.id))
        return;
    // Both are cleared together, since an id left in imagesAsked_ without its picture would not be
    // asked for again.
    if (images_.size() >= kKeptImages) {
        images_.clear();
        imagesAsked_.clear();
    }
    imagesAsked_.insert(row.id);
    // Emitting dataChanged needs a non-const model. As the context object of the queued call, it
    // also makes Qt drop the call if the model is destroyed first.
    auto* self = const_cast<AppRowListModel*>(this);
    // Started after the paint that asked: a picture already decoded lands on the next turn, not
    // inside the view's paint.
    QMetaObject::invokeMethod(self, [self, row, loader = loader_] {
        self->scope_.spawn([self, row, loader]() -> Task<void> {
            auto loading = loader(row);
            AppListImage image = co_await std::move(loading);
            // The id was forgotten while the picture loaded, by a new loader, a full cache or a
            // reset.
            if (!self->imagesAsked_.contains(row.id))
                co_return;
            self->images_.insert(row.id, std::move(image));
            self->changed(row.id, imageRole);
        }, "list card picture");
    }, Qt::QueuedConnection);
}

bool AppRowListModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && loaded_ && more_ && !fetching_; }

void AppRowListModel::fetchMore(const QModelIndex& parent)
{
    if (canFetchMore(parent))
        fetch(kPage);
}

void AppRowListModel::fetch(int limit)
{
    if (!source_)
        return;
    fetching_ = true;
    const int generation = generation_;
    // A replacing read starts at 0 although the old rows are still listed.
    const int offset = replacing_ ? 0 : int(rows_.size());
    scope_.spawn([this, source = source_, generation, offset, limit]() -> Task<void> {
        std::vector<AppListRow> page;
        std::optional<QString> failure;
        try {
            auto reading = source(offset, limit);
            page = co_await std::move(reading);
        } catch (const CancelledError&) {
            throw; // the model is gone
        } catch (...) {
            failure = shownFailureText(std::current_exception());
        }
        if (generation != generation_)
            co_return;
        fetching_ = false;
        loaded_ = true;
        // A failed first page empties the list, while a failed later page leaves the rows in
        // place. Clearing more_ keeps the view from asking again at once.
        if (failure) {
            error_ = failure;
            more_ = false;
            if (replacing_) {
                replacing_ = false;
                beginResetModel();
                freeOnWorker(std::move(rows_));
                rows_.clear();
                index_.clear();
                endResetModel();
            }
            Q_EMIT pageArrived();
            co_return;
        }
        // A full page may have more behind it: 450 rows come as 200, 200 and 50, and the 50 ends
        // the list. With exactly 400, a third, empty page ends it.
        more_ = int(page.size()) >= limit;
        if (replacing_) {
            replacing_ = false;
            beginResetModel();
            std::vector<AppListRow> before = std::move(rows_);
            const QHash<QString, int> beforeIndex = std::move(index_);
            rows_ = std::move(page);
            index_.clear();
            // If an id repeats, the last row with it wins in index_.
            for (size_t i = 0; i < rows_.size(); ++i)
                index_.insert(rows_[i].id, int(i));
            // A row's picture stays with it while its payload, what the picture is made from, is
            // the same; those of rows gone or changed are asked for again.
            auto keepsPicture = [&](const QString& id) {
                const int now = index_.value(id, -1), was = beforeIndex.value(id, -1);
                return now >= 0 && was >= 0 && rows_[size_t(now)].payload == before[size_t(was)].payload;
            };
            // This covers loads still running too: an id kept here lets its picture land.
            for (auto it = imagesAsked_.begin(); it != imagesAsked_.end();)
                it = keepsPicture(*it) ? std::next(it) : imagesAsked_.erase(it);
            for (auto it = images_.begin(); it != images_.end();)
                it = keepsPicture(it.key()) ? std::next(it) : images_.erase(it);
            freeOnWorker(std::move(before));
            endResetModel();
        } else if (!page.empty()) {
            const int first = int(rows_.size());
            // The range is inclusive and announced before rows_ grows: 50 rows after 200 are 200
            // to 249.
            beginInsertRows({}, first, first + int(page.size()) - 1);
            for (AppListRow& r : page) {
                index_.insert(r.id, int(rows_.size()));
                rows_.push_back(std::move(r));
            }
            endInsertRows();
        }
        Q_EMIT pageArrived();
    }, "list page");
}

} // namespace tallisk
