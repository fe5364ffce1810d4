#pragma once

#include "utils/async/task.h"
#include "utils/state/provider.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class CronScheduler;
class CronStore;

struct ScheduledPrompt {
    QString text;
    std::optional<QString> sessionId; // the conversation that scheduled it
    bool operator==(const ScheduledPrompt&) const = default;
};

// Where fired scheduled prompts go: the sender the composition root sets hands each prompt to
// the conversation that scheduled it (the open one for prompts without a conversation). Until
// a sender is set they wait, in order, so none is lost.
class ScheduledPromptTarget {
public:
    using Sender = std::function<Task<void>(QString text, std::optional<QString> sessionId)>;

    void setSender(Sender sender) { sender_ = std::move(sender); }
    Task<void> deliver(QString text, std::optional<QString> sessionId);
    QList<ScheduledPrompt> takePending();

private:
    Sender sender_;
    QList<ScheduledPrompt> pending_;
};

extern const Provider<std::shared_ptr<ScheduledPromptTarget>> scheduledPromptTargetProvider;
// The signed-in user's scheduled prompts; without a user the store keeps nothing on disk.
// Rebuilt when the user changes.
extern const Provider<std::shared_ptr<CronStore>> cronStoreProvider;
// The scheduler over cronStoreProvider, started when a user is signed in and stopped when
// the value is disposed.
extern const Provider<std::shared_ptr<CronScheduler>> cronSchedulerProvider;

} // namespace tallisk
