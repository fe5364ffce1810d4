/*
 * Models the pieces of context an attachment message can carry as a small class hierarchy. Code
 * holding an AttachmentPtr asks type() for the kind and toJson() for the stored form, and
 * fromJson() turns that form back into the matching subclass. The pointer is shared and const, so
 * several holders can use one attachment without changing it through that pointer. A new kind
 * needs its own type() text, a toJson() that writes the same text and a branch in fromJson();
 * without the branch it would be read back as a TextAttachment.
 */
#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class Attachment;
using AttachmentPtr = std::shared_ptr<const Attachment>;

// Per-iteration context for the model, carried by an attachment message. The type name is
// the first key of the object and selects the kind on reading.
class Attachment {
public:
    virtual ~Attachment() = default;
    virtual QString type() const = 0;
    virtual Json toJson() const = 0;

    // Same when their compact JSON texts are equal.
    bool sameAs(const Attachment& other) const;

    // Throws std::invalid_argument on a mistyped key.
    static AttachmentPtr fromJson(const Json& obj);
};

// Free text of a named kind ("runtime_context", "browser_state", …; "text" when unnamed).
class TextAttachment final : public Attachment {
public:
    // The type text is free, but if it equals the text of another class here, fromJson() builds
    // that class instead.
    TextAttachment(QString type, QString content) : content(std::move(content)), type_(std::move(type)) {}
    QString type() const override { return type_; }
    Json toJson() const override;

    QString content;

private:
    QString type_;
};

// One entry of a TaskReminderAttachment; status is plain text and reads as "pending" when absent.
struct TaskSummary {
    QString id;
    QString status;
    QString subject;
    bool operator==(const TaskSummary&) const = default;
};

class TaskReminderAttachment final : public Attachment {
public:
    explicit TaskReminderAttachment(QList<TaskSummary> tasks) : tasks(std::move(tasks)) {}
    QString type() const override { return QStringLiteral("task_reminder"); }
    Json toJson() const override;

    QList<TaskSummary> tasks;
};

// turn and session are always written, while budget is optional: nullopt means none is set, which
// differs from a budget of 0.
class OutputTokenUsageAttachment final : public Attachment {
public:
    OutputTokenUsageAttachment(qint64 turn, qint64 session, std::optional<qint64> budget = std::nullopt)
        : turn(turn), session(session), budget(budget)
    {
    }
    QString type() const override { return QStringLiteral("output_token_usage"); }
    Json toJson() const override;

    qint64 turn;
    qint64 session;
    std::optional<qint64> budget;
};

// The caller keeps addedNames and addedBlocks the same length, since the constructor stores them
// as given.
class McpInstructionsDeltaAttachment final : public Attachment {
public:
    McpInstructionsDeltaAttachment(QStringList addedNames, QStringList addedBlocks, QStringList removedNames)
        : addedNames(std::move(addedNames)), addedBlocks(std::move(addedBlocks)), removedNames(std::move(removedNames))
    {
    }
    QString type() const override { return QStringLiteral("mcp_instructions_delta"); }
    Json toJson() const override;

    QStringList addedNames;
    QStringList addedBlocks; // index-aligned with addedNames
    QStringList removedNames;
};

// The stored type text is shorter than the class name: "diagnostics" is what fromJson() looks for.
class LspDiagnosticsAttachment final : public Attachment {
public:
    explicit LspDiagnosticsAttachment(QString content) : content(std::move(content)) {}
    QString type() const override { return QStringLiteral("diagnostics"); }
    Json toJson() const override;

    QString content;
};

class NestedMemoryAttachment final : public Attachment {
public:
    explicit NestedMemoryAttachment(QString content) : content(std::move(content)) {}
    QString type() const override { return QStringLiteral("nested_memory"); }
    Json toJson() const override;

    QString content;
};

// toJson() writes every value except sparse as "full", so a third value would need its own text
// there and in fromJson().
enum class PlanReminderType { full, sparse };

class PlanModeAttachment final : public Attachment {
public:
    PlanModeAttachment(PlanReminderType reminderType, QString planFilePath, bool planExists)
        : reminderType(reminderType), planFilePath(std::move(planFilePath)), planExists(planExists)
    {
    }
    QString type() const override { return QStringLiteral("plan_mode"); }
    Json toJson() const override;

    PlanReminderType reminderType;
    QString planFilePath;
    bool planExists;
};

class PlanModeReentryAttachment final : public Attachment {
public:
    explicit PlanModeReentryAttachment(QString planFilePath) : planFilePath(std::move(planFilePath)) {}
    QString type() const override { return QStringLiteral("plan_mode_reentry"); }
    Json toJson() const override;

    QString planFilePath;
};

// Unlike the reentry kind, this one also records whether the plan exists; an absent plan_exists
// reads as false.
class PlanModeExitAttachment final : public Attachment {
public:
    PlanModeExitAttachment(QString planFilePath, bool planExists)
        : planFilePath(std::move(planFilePath)), planExists(planExists)
    {
    }
    QString type() const override { return QStringLiteral("plan_mode_exit"); }
    Json toJson() const override;

    QString planFilePath;
    bool planExists;
};

} // namespace tallisk
