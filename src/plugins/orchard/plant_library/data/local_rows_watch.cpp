#include "plugins/orchard/plant_library/data/local_rows_watch.h"

#include "platform/sqlite/database.h"

namespace tallisk {

LocalRowsWatch::LocalRowsWatch(std::function<Task<std::unique_ptr<WatchedQuery>>()> open, std::function<void(const SqlRows&)> onRows,
                               std::function<void(std::exception_ptr)> onError)
    : onRows_(std::move(onRows)), onError_(std::move(onError))
{
    scope_.spawn(
        [this, open = std::move(open)]() -> Task<void> {
            try {
                auto opening = open();
                query_ = co_await std::move(opening);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                onError_(std::current_exception());
                co_return;
            }
            connect(query_.get(), &WatchedQuery::rowsChanged, this, [this](const SqlRows& rows) { publish(rows); });
            connect(query_.get(), &WatchedQuery::failed, this,
                    [this](const QString& message) { onError_(std::make_exception_ptr(std::runtime_error(message.toStdString()))); });
            if (query_->hasRows())
                publish(query_->rows());
        },
        "plant library watch");
}

LocalRowsWatch::~LocalRowsWatch() = default;

void LocalRowsWatch::publish(const SqlRows& rows)
{
    try {
        onRows_(rows);
    } catch (...) {
        onError_(std::current_exception());
    }
}

} // namespace tallisk
