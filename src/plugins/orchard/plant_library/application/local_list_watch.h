#pragma once

#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"

#include <QtCore/QList>
#include <QtCore/QObject>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

// What a list does when its readiness wait (the table's first pull) fails: offline, most lists
// still show what this device holds; a list whose rows mean nothing without the pull fails.
enum class ListIfNotReady { showLocalRows, fail };

// A list that follows the local rows once its readiness wait has ended, subscribed to the data
// sync while it lives. The constructors are defined in local_list_watch_impl.h; a file that
// builds lists of a new row type instantiates them there.
template <typename T>
class LocalListWatch : public AsyncNotifier<QList<T>> {
public:
    using Open = std::function<std::unique_ptr<QObject>(std::function<void(QList<T>)>, std::function<void(std::exception_ptr)>)>;
    LocalListWatch(std::function<Task<void>()> ready, ListIfNotReady ifNotReady, Open open);
    // Waits for the table's readiness; a failed wait still shows the local rows.
    LocalListWatch(TableReadyFn ready, QString table, Open open);
    ~LocalListWatch() override;

private:
    std::unique_ptr<QObject> watch_;
    TaskScope scope_;
};

} // namespace tallisk
