#pragma once

#include "app/components/app_list_row.h"
#include "utils/async/task_scope.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QHash>
#include <QtCore/QSet>

namespace tallisk {

// The rows of one list of the user's rows, fed a page at a time by a source that reads and
// maps them off the UI thread. A view over it paints only the rows it shows; the next page
// is asked for as the view nears the end.
class AppRowListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { titleRole = Qt::DisplayRole, subtitleRole = Qt::UserRole + 1, glyphRole, idRole, imageRole, accentRole, busyRole, targetRole, flagRole };
    static constexpr int kPage = 200;

    explicit AppRowListModel(QObject* parent = nullptr);
    ~AppRowListModel() override;

    // Lists what source gives from its start. The rows shown stay until the first page is
    // there, then give way in one step; keepPlace reads at least as many rows as are listed
    // now, so a refresh in place keeps what the user scrolled to.
    void setSource(AppListPageSource source, bool keepPlace = false);
    // Pictures for the rows a view paints, asked for once per row id and kept while listed.
    void setImageLoader(std::function<Task<AppListImage>(AppListRow)> loader);

    // The first page of the current source arrived (or it failed).
    bool isLoaded() const { return loaded_; }
    bool isLoading() const { return fetching_; }
    const std::optional<QString>& error() const { return error_; }
    // Whether the last reset kept the list's place.
    bool keptPlace() const { return keptPlace_; }
    const std::vector<AppListRow>& rows() const { return rows_; }
    const AppListRow* rowAt(int row) const;
    int rowOf(const QString& id) const;
    // Marks a row's card (an upload running, a drop about to land).
    void setBusy(const QString& id, bool busy);
    void setTarget(const QString& id);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

Q_SIGNALS:
    // A page landed, or the source failed; after the rows changed.
    void pageArrived();

private:
    void fetch(int limit);
    void loadImage(const AppListRow& row) const;
    void changed(const QString& id, int role);

    AppListPageSource source_;
    std::function<Task<AppListImage>(AppListRow)> loader_;
    std::vector<AppListRow> rows_;
    QHash<QString, int> index_;
    bool loaded_ = false;
    bool fetching_ = false;
    bool more_ = false;
    bool replacing_ = false;
    bool keptPlace_ = false;
    int generation_ = 0;
    std::optional<QString> error_;
    QSet<QString> busy_;
    QString target_;
    mutable QHash<QString, AppListImage> images_;
    mutable QSet<QString> imagesAsked_;
    mutable TaskScope scope_; // last: destroyed first
};

} // namespace tallisk
