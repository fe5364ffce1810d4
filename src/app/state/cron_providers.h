#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/state/provider.h"

#include <QtCore/QSet>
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
// the user's open conversation. A delivery ends once the sender has taken the prompt; until a
// sender is set the prompts wait, in order, and go to it when it is, so none is lost and none is
// counted as delivered (and removed from the schedule) while it only waits in memory.
class ScheduledPromptTarget {
public:
    using Sender = std::function<Task<void>(QString text, std::optional<QString> sessionId)>;

    ScheduledPromptTarget() = default;
    // Deliveries still waiting end with an error: their tasks stay scheduled.
    ~ScheduledPromptTarget();
    ScheduledPromptTarget(const ScheduledPromptTarget&) = delete;
    ScheduledPromptTarget& operator=(const ScheduledPromptTarget&) = delete;

    // forget: drops what the sender still holds of prompts these conversations scheduled.
    using Forget = std::function<void(const QSet<QString>& sessionIds)>;
    void setSender(Sender sender, Forget forget = {});
    // Prompts these conversations scheduled and that wait here or in the sender are dropped:
    // their deliveries end as taken, so nothing of a deleted conversation reaches another.
    void forget(const QSet<QString>& sessionIds);
    Task<void> deliver(QString text, std::optional<QString> sessionId);
    // Prompts waiting for a sender, oldest first.
    QList<ScheduledPrompt> waiting() const;

private:
    struct Held {
        ScheduledPrompt prompt;
        Completer<void> taken;
    };
    Sender sender_;
    Forget forget_;
    QList<Held> pending_;
};

extern const Provider<std::shared_ptr<ScheduledPromptTarget>> scheduledPromptTargetProvider;
// The signed-in user's scheduled prompts; without a user the store keeps nothing on disk.
// Rebuilt when the user changes.
extern const Provider<std::shared_ptr<CronStore>> cronStoreProvider;
// The scheduler over cronStoreProvider, started when a user is signed in and stopped when
// the value is disposed.
extern const Provider<std::shared_ptr<CronScheduler>> cronSchedulerProvider;
// The prompts these conversations scheduled leave the schedule with them.
Task<void> removeScheduledPromptsOf(StateContainer& container, QSet<QString> conversationIds);

} // namespace tallisk
