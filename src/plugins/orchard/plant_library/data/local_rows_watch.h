#pragma once

#include "platform/sqlite/sql_value.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace tallisk {

class WatchedQuery;

// Follows a watched local query while it lives: onRows now and after every change; an
// exception of onRows or a failed query goes to onError.
class LocalRowsWatch : public QObject {
public:
    LocalRowsWatch(std::function<Task<std::unique_ptr<WatchedQuery>>()> open, std::function<void(const SqlRows&)> onRows,
                   std::function<void(std::exception_ptr)> onError);
    ~LocalRowsWatch() override;

private:
    void publish(const SqlRows& rows);

    std::function<void(const SqlRows&)> onRows_;
    std::function<void(std::exception_ptr)> onError_;
    std::unique_ptr<WatchedQuery> query_;
    TaskScope scope_;
};

} // namespace tallisk
