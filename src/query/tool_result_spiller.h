#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct ToolResultSpillDecision {
    bool spilled = false;
    std::optional<QString> message; // the replacement text, only when spilled
};

// Writes a result too long for the model's context to the project's tool-results folder, in the
// conversation's own folder there when one is named, and gives the model a <persisted-output>
// text naming the file. Any failure leaves the result as is.
class ToolResultSpiller {
public:
    static const ToolResultSpiller& instance();

    Task<ToolResultSpillDecision> maybeSpill(QString content, int maxResultSizeChars, QString projectId,
                                             QString toolUseId, QString toolName, QString userId,
                                             QString conversationId = {}) const;

    // The folder a conversation's results are spilled to; the project's shared one for an id
    // that names no folder.
    static QString folderFor(const QString& userId, const QString& projectId, const QString& conversationId);

    // "1.5KB", "58.6KB", "2KB", "900 bytes".
    static QString formatFileSize(qint64 count);
};

} // namespace tallisk
