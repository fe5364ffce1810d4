#pragma once

#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class TaskRegistry;
class TodoController;

// A conversation's task list, rebuilt when the signed-in user changes. Stored in the user's
// todos folder unless the conversation is not created yet (empty id) or nobody is signed in.
extern const ProviderFamily<std::shared_ptr<TodoController>, QString> todosProvider;
// A conversation's background tasks. Disposing the conversation stops its running tasks first.
extern const ProviderFamily<std::shared_ptr<TaskRegistry>, QString> tasksProvider;

} // namespace tallisk
