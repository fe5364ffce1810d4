/*
 * Declares the four task tools and the two callables that connect them to a conversation. Each
 * tool keeps a getter and fetches the controller through it when it executes, so the tools hold no
 * task data themselves. The creating and updating tools also take a hook runner, which executeData
 * awaits before it reports success. Callers reach the protected executeData through the base class
 * and render its JSON with formatToolResult.
 */
#pragma once

#include "tool.h"
#include "utils/hooks/hook_event.h"

#include <functional>
#include <memory>

namespace tallisk {

// Forward declarations are enough for the aliases below; code that calls the hook runner or uses
// the controller needs the full definitions.
class TodoController;
struct TodoEntry;

// Runs the conversation's TaskCreated or TaskCompleted hooks for a task and gives their blocking
// messages; empty when no hook is configured or none blocks.
using TodoHookRunner = std::function<Task<QStringList>(HookEvent event, TodoEntry task)>;
using TodoControllerGetter = std::function<std::shared_ptr<TodoController>()>;

// "TaskCreate": adds a pending task to the conversation's list.
class TaskCreateTool : public DataOnlyAiTool {
public:
    // Without a hook runner the std::function is empty, and creation skips the hook step.
    TaskCreateTool(TodoControllerGetter todos, TodoHookRunner hooks = {});
    QString name() const override { return QStringLiteral("TaskCreate"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    bool isConcurrencySafe(const Json&) const override { return true; }
    // Rejects blank text, which a schema asking only for strings would let through.
    Task<ToolValidation> validateInput(const Json& input) override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> formatToolResult(const Json& data) const override;

protected:
    // Throws ToolExecutionError for malformed optional fields or a blocking hook; in the latter
    // case the new task is removed first.
    Task<Json> executeData(Json input) override;

private:
    // Must hold a callable, since it is invoked without an emptiness test.
    TodoControllerGetter todos_;
    TodoHookRunner hooks_;
};

// "TaskGet": one task, internal ones included.
class TaskGetTool : public DataOnlyAiTool {
public:
    explicit TaskGetTool(TodoControllerGetter todos);
    QString name() const override { return QStringLiteral("TaskGet"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    // Expects the object from executeData, where a null task stands for an unknown id.
    std::optional<QString> formatToolResult(const Json& data) const override;

protected:
    Task<Json> executeData(Json input) override;

private:
    TodoControllerGetter todos_;
};

// "TaskList": the open view, oldest first, with only the blockers still in the way.
class TaskListTool : public DataOnlyAiTool {
public:
    explicit TaskListTool(TodoControllerGetter todos);
    QString name() const override { return QStringLiteral("TaskList"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::optional<QString> formatToolResult(const Json& data) const override;

protected:
    // Takes no arguments into account; the schema declares none.
    Task<Json> executeData(Json input) override;

private:
    TodoControllerGetter todos_;
};

// "TaskUpdate": fields, status, owner, metadata, blocking links, or deletion.
class TaskUpdateTool : public DataOnlyAiTool {
public:
    // An empty hook runner lets every completion through unasked.
    TaskUpdateTool(TodoControllerGetter todos, TodoHookRunner hooks = {});
    QString name() const override { return QStringLiteral("TaskUpdate"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    bool isConcurrencySafe(const Json&) const override { return true; }
    // Leaves the task id to executeData and checks only the optional keys.
    Task<ToolValidation> validateInput(const Json& input) override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> formatToolResult(const Json& data) const override;

protected:
    // A refused completion or unknown id is returned as data with success false, so callers must
    // look at that flag and not only for exceptions.
    Task<Json> executeData(Json input) override;

private:
    TodoControllerGetter todos_;
    TodoHookRunner hooks_;
};

} // namespace tallisk
