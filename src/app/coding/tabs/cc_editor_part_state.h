#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

// The stored form of the open tabs ("editorpart.state"): a grid of editor groups, of which the
// workspace writes one leaf and reads any. fromJson throws JsonTypeError on a missing required
// key or a value of the wrong JSON type.
struct SerializedEditorInput {
    QString id;    // the serializer's type id
    QString value; // the serializer's own JSON text
    Json toJson() const;
    static SerializedEditorInput fromJson(const Json& json);
};

struct SerializedEditorGroup {
    qint64 id = 0;
    std::optional<bool> locked;
    QList<SerializedEditorInput> editors;
    QList<qint64> mru;
    std::optional<qint64> preview;
    std::optional<qint64> sticky;
    Json toJson() const;
    static SerializedEditorGroup fromJson(const Json& json);
};

struct SerializedGridNode {
    QString type = QStringLiteral("leaf"); // "leaf" or "branch"
    std::optional<SerializedEditorGroup> group; // a leaf's
    std::vector<SerializedGridNode> children;   // a branch's
    double size = 0;
    Json toJson() const;
    static SerializedGridNode fromJson(const Json& json);
};

struct SerializedGrid {
    SerializedGridNode root;
    QString orientation = QStringLiteral("horizontal");
    double width = 0;
    double height = 0;
    Json toJson() const;
    static SerializedGrid fromJson(const Json& json);
};

struct EditorPartState {
    SerializedGrid serializedGrid;
    qint64 activeGroup = 0;
    QList<qint64> mostRecentActiveGroups;
    Json toJson() const;
    static EditorPartState fromJson(const Json& json);
};

QString serializeOpenTabs(const OpenTabsState& state);
// Throws FormatError on text that is not JSON and JsonTypeError on JSON of the wrong shape.
OpenTabsState deserializeOpenTabs(const QString& text);

} // namespace tallisk
