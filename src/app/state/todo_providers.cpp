#include "app/state/todo_providers.h"

#include "app/state/auth/auth_providers.h"
#include "services/todo_controller.h"
#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "utils/state/state_container.h"

namespace tallisk {

const ProviderFamily<std::shared_ptr<TodoController>, QString> todosProvider(
    QStringLiteral("todosProvider"), [](StateContainer& c, const QString& conversationId) {
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        // Stays null for an empty id or a missing user, and the controller is then built without
        // persistence.
        std::unique_ptr<FileTodoPersistence> store;
        if (!conversationId.isEmpty() && userId && !userId->isEmpty())
            store = std::make_unique<FileTodoPersistence>(*userId, conversationId);
        auto controller = std::make_shared<TodoController>(std::move(store));
        // Detached, so the controller is returned without waiting for the load to finish.
        spawnDetached(controller->load(), "todos.load");
        return controller;
    });

const ProviderFamily<std::shared_ptr<TaskRegistry>, QString> tasksProvider(
    QStringLiteral("tasksProvider"), [](StateContainer& c, const QString& conversationId) {
        auto registry = std::make_shared<TaskRegistry>(conversationId);
        c.onDispose([registry] {
            // Walks a snapshot, since stopping a task may touch the registry during the loop.
            for (const auto& task : registry->snapshot()) {
                if (task->status != TaskStatus::running)
                    continue;
                // Killers run up to their first wait at once, so they mark their task before
                // the registry goes; what they still await is not waited for.
                auto stop = [](QString id, std::shared_ptr<TaskRegistry> owner) -> Task<void> {
                    try {
                        co_await stopTask(id, owner.get());
                    } catch (...) {
                    }
                };
                // Id and registry go in as parameters because a coroutine keeps those in its own
                // frame, while lambda captures would end with the loop pass.
                spawnDetached(stop(task->id, registry), "tasks.stop_on_dispose");
            }
            registry->dispose();
        });
        return registry;
    });

} // namespace tallisk
