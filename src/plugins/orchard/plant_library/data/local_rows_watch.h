#pragma once

#include "platform/sqlite/sql_value.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tallisk {

class WatchedQuery;

// Follows a watched local query while it lives: the rows of a change are decoded on a worker and
// the result handed to onList on this thread; changes that come while one decodes are decoded
// once, as the newest of them, after it. An exception of decode or a failed query goes to onError.
class LocalRowsWatch : public QObject {
public:
    template <typename Decode, typename OnList>
    LocalRowsWatch(std::function<Task<std::unique_ptr<WatchedQuery>>()> open, Decode decode, OnList onList, std::function<void(std::exception_ptr)> onError)
        : LocalRowsWatch(std::move(open), Decoder([decode = std::move(decode), onList = std::move(onList)](const SqlRows& rows) -> std::function<void()> {
              auto value = std::make_shared<std::invoke_result_t<const Decode&, const SqlRows&>>(decode(rows));
              return [onList, value] { onList(std::move(*value)); };
          }), std::move(onError))
    {
    }
    ~LocalRowsWatch() override;

private:
    // Runs on a worker; what it gives runs on the watch's thread.
    using Decoder = std::function<std::function<void()>(const SqlRows&)>;
    LocalRowsWatch(std::function<Task<std::unique_ptr<WatchedQuery>>()> open, Decoder decode, std::function<void(std::exception_ptr)> onError);
    void publish(SqlRows rows);
    void decodeNext();

    std::shared_ptr<const Decoder> decode_;
    std::function<void(std::exception_ptr)> onError_;
    std::unique_ptr<WatchedQuery> query_;
    std::optional<SqlRows> pending_;
    bool decoding_ = false;
    TaskScope scope_;
};

} // namespace tallisk
