#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtGui/QImage>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

// What a list card shows of one of the user's rows; made on a worker, painted by the list's
// delegate, never a widget.
struct AppListRow {
    QString id;
    QString title;
    QString subtitle;
    // A short mark before the title (an emoji), or nothing.
    QString glyph;
    // The screen's own value for the row (what a click opens, what a menu acts on).
    QVariant payload;
    // Marked at the card's end (stock running low, say).
    bool flagged = false;
};

// A card's picture as the list's image loader gives it; accent marks a picture of its own kind
// (a cultivar's own photo, say) with a dot.
struct AppListImage {
    QImage image;
    bool accent = false;
};

// Rows from offset, at most limit of them; fewer than limit means there are no more.
using AppListPageSource = std::function<Task<std::vector<AppListRow>>(int offset, int limit)>;

// Pages over rows that build makes, once, on a worker, when the first page is asked for.
AppListPageSource appListPages(std::function<std::vector<AppListRow>()> build);

// Pages over items already in memory: map (nullopt leaves an item out: a search) runs over
// them on a worker.
template <typename T>
AppListPageSource appListPagesOf(std::shared_ptr<const std::vector<T>> items, std::function<std::optional<AppListRow>(const T&)> map)
{
    return appListPages([items, map = std::move(map)] {
        std::vector<AppListRow> out;
        out.reserve(items->size());
        for (const T& item : *items)
            if (std::optional<AppListRow> row = map(item))
                out.push_back(std::move(*row));
        return out;
    });
}

} // namespace tallisk
