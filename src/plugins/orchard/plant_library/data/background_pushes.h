#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

class GenericSyncService;

// Pushes of locally written rows, started without waiting: the outbox of the sync service
// retries a failure, so the caller never sees it. Tests and shutdown wait through settle.
class BackgroundPushes {
public:
    explicit BackgroundPushes(std::shared_ptr<GenericSyncService> sync) : sync_(std::move(sync)) {}
    void upsert(Json row, QString table);
    void remove(QString id, QString table);
    Task<void> settle();

private:
    std::shared_ptr<GenericSyncService> sync_;
    QList<SharedFuture<void>> pushes_;
};

} // namespace tallisk
