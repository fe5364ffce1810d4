#pragma once

#include "utils/async/task.h"
#include "utils/state/provider.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class CronScheduler;
class CronStore;

// Where fired scheduled prompts go: the active conversation's sender once one is set. Until
// then they wait, in order, for the conversation that takes them, so none is lost.
class ScheduledPromptTarget {
public:
    using Sender = std::function<Task<void>(QString text)>;

    void setSender(Sender sender) { sender_ = std::move(sender); }
    Task<void> deliver(QString text);
    QStringList takePending();

private:
    Sender sender_;
    QStringList pending_;
};

extern const Provider<std::shared_ptr<ScheduledPromptTarget>> scheduledPromptTargetProvider;
// The signed-in user's scheduled prompts; without a user the store keeps nothing on disk.
// Rebuilt when the user changes.
extern const Provider<std::shared_ptr<CronStore>> cronStoreProvider;
// The scheduler over cronStoreProvider, started when a user is signed in and stopped when
// the value is disposed.
extern const Provider<std::shared_ptr<CronScheduler>> cronSchedulerProvider;

} // namespace tallisk
