#pragma once

#include "utils/async/task.h"
#include "utils/monaco_theme_definition.h"

#include <QtGui/QColor>

#include <optional>

namespace tallisk {

struct EditorThemeSpec {
    QString id;
    QString label;
    bool dark = false;
    QColor background;
    QColor foreground;
    std::optional<MonacoThemeDefinition> definition; // none for the editor's built-in themes
};

struct ResolvedEditorTheme {
    std::optional<QString> initialTheme; // the built-in theme the editor is created with
    QString themeId;                      // the theme to select
    std::optional<MonacoThemeDefinition> definition; // registered before selecting
    bool operator==(const ResolvedEditorTheme&) const = default;
};

// What applying a theme needs of the code editor.
class MonacoThemeTarget {
public:
    virtual ~MonacoThemeTarget() = default;
    virtual Task<void> defineTheme(const MonacoThemeDefinition& definition) = 0;
    virtual Task<void> setTheme(const QString& themeId) = 0;
};

// The 11 themes in the order the settings show them.
const QList<EditorThemeSpec>& editorThemeCatalog();
// An id outside the catalog (such as "system") follows the application's brightness.
ResolvedEditorTheme resolveEditorTheme(const QString& storedId, bool darkApplication);
// Defines the resolved theme when it carries a definition, then selects it.
Task<void> applyResolvedEditorTheme(MonacoThemeTarget& editor, ResolvedEditorTheme theme);

} // namespace tallisk
