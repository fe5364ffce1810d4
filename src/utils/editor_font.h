#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct EditorFontOption {
    QString id;
    QString label;
    QString fontFamily; // a CSS font-family list
};

// The 9 editor fonts in the order the settings show them.
const QList<EditorFontOption>& editorFontCatalog();
// The stored font's family list; Cascadia Code's list for an unknown or missing id.
QString resolveEditorFontFamily(const std::optional<QString>& storedId);

} // namespace tallisk
