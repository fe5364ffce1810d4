/*
 * Runs a watched query and turns its row sets into callbacks. The constructor opens the query in a
 * coroutine of the scope, and each change then goes through publish and decodeNext: the rows are
 * decoded on a worker, and the function that gives back is called in the coroutine. pending_ and
 * decoding_ together keep one decode running at a time.
 */
#include "plugins/orchard/plant_library/data/local_rows_watch.h"

#include "platform/sqlite/database.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"

#include <utility>

namespace tallisk {

LocalRowsWatch::LocalRowsWatch(std::function<Task<std::unique_ptr<WatchedQuery>>()> open, Decoder decode, std::function<void(std::exception_ptr)> onError)
    : decode_(std::make_shared<const Decoder>(std::move(decode))), onError_(std::move(onError))
{
    scope_.spawn(
        [this, open = std::move(open)]() -> Task<void> {
            try {
                auto opening = open();
                query_ = co_await std::move(opening);
            } catch (const CancelledError&) {
                // Cancellation isn't a failure of the query, so it bypasses onError_.
                throw;
            } catch (...) {
                onError_(std::current_exception());
                co_return;
            }
            connect(query_.get(), &WatchedQuery::rowsChanged, this, [this](const SqlRows& rows) { publish(rows); });
            connect(query_.get(), &WatchedQuery::failed, this,
                    [this](const QString& message) { onError_(std::make_exception_ptr(std::runtime_error(message.toStdString()))); });
            // Rows that were there before the signals were connected are published by hand.
            if (query_->hasRows())
                publish(query_->rows());
        },
        "plant library watch");
}

LocalRowsWatch::~LocalRowsWatch() = default;

void LocalRowsWatch::publish(SqlRows rows)
{
    // Thousands of rows take a while to parse; the window keeps turning meanwhile. One decode at
    // a time, of the newest rows: a burst of writes is not parsed once per write.
    pending_ = std::move(rows);
    if (!decoding_)
        decodeNext();
}

void LocalRowsWatch::decodeNext()
{
    if (!pending_)
        return;
    decoding_ = true;
    // The task holds its own reference to the decoder, so the worker doesn't reach into the watch.
    // Taking the rows empties pending_: if B and C arrive while A decodes, C overwrites B, and the
    // next round decodes C alone.
    scope_.spawn(
        [this, decode = decode_, rows = std::move(*std::exchange(pending_, std::nullopt))]() mutable -> Task<void> {
            std::function<void()> deliver;
            std::exception_ptr failure;
            try {
                auto decoding = onWorker<std::function<void()>>([decode, rows = std::move(rows)] { return (*decode)(rows); });
                deliver = co_await std::move(decoding);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            // Cleared before delivery, and the delivery has its own try, so a throwing list
            // callback is reported through onError_ and doesn't stop later rounds.
            decoding_ = false;
            try {
                if (failure)
                    std::rethrow_exception(failure);
                deliver();
            } catch (...) {
                onError_(std::current_exception());
            }
            decodeNext();
        },
        "local rows decode");
}

} // namespace tallisk
