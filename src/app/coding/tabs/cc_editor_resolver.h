#pragma once

#include "app/coding/tabs/cc_editor_descriptor.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/json.h"

#include <QtCore/QList>

#include <optional>

namespace tallisk {

// Picks the editor of a file and builds its tab. The associations are the user's
// "editor_associations" object (empty while the settings load).
class EditorResolver {
public:
    static const EditorDescriptor& resolveDescriptor(const QString& fileName, const Json& associations);
    static TabItem resolveFile(const QString& path, const Json& associations);
    // A new tab (new session key) of the descriptor's kind.
    static TabItem tabFor(const EditorDescriptor& descriptor, const QString& fileName, const QString& filePath);
    // Every editor that can show the file, the text editor last.
    static QList<EditorDescriptor> available(const QString& fileName);
};

// The editors a tab can switch between.
struct AvailableEditorTypes {
    QString fileName;
    QString currentEditorId;
    QList<EditorDescriptor> editors;
    std::optional<QString> defaultGlob() const;
};

// The editor id of a tab's kind; none for web and find results tabs.
std::optional<QString> editorIdOfTab(const TabItem& tab);
// None unless at least two editors can show the tab's file.
std::optional<AvailableEditorTypes> getAvailableEditorTypes(const TabItem& tab);
// The type switch's label of the text editor for this file: "Markdown", "HTML", "SVG" or "Text".
QString editorSourceLabel(const QString& fileName);
// What a segment of the type switch shows for a descriptor.
QString editorSwitchLabel(const EditorDescriptor& descriptor, const QString& fileName);

struct EditorReopen {
    // "*" and the extension with its dot, case kept; none without an extension.
    static std::optional<QString> defaultGlobFor(const QString& fileName);
    // The same file in another editor (new id, new session key); none for web and find results.
    static std::optional<TabItem> reopenWith(const TabItem& tab, const EditorDescriptor& descriptor);
};

} // namespace tallisk
