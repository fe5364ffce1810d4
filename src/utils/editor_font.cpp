/*
 * Holds the fixed list of editor fonts and turns a stored id into a CSS family list through a hash
 * built from that list, so a new row needs no second entry.
 */
#include "utils/editor_font.h"

#include <QtCore/QHash>

namespace tallisk {

const QList<EditorFontOption>& editorFontCatalog()
{
    // Built on the first call and kept until exit, so returned references stay valid. The first
    // row is also the fallback font; reordering changes it.
    static const QList<EditorFontOption> catalog = {
        {"cascadia-code", "Cascadia Code", "Cascadia Code, Fira Code, Consolas, monospace"},
        {"fira-code", "Fira Code", "Fira Code, Consolas, monospace"},
        {"sf-mono", "SF Mono", "SF Mono, Monaco, monospace"},
        {"jetbrains-mono", "JetBrains Mono", "JetBrains Mono, monospace"},
        {"source-code-pro", "Source Code Pro", "Source Code Pro, monospace"},
        {"consolas", "Consolas", "Consolas, monospace"},
        {"monaco", "Monaco", "Monaco, monospace"},
        {"menlo", "Menlo", "Menlo, monospace"},
        {"courier-new", "Courier New", "Courier New, monospace"},
    };
    return catalog;
}

QString resolveEditorFontFamily(const std::optional<QString>& storedId)
{
    static const QHash<QString, QString> fontById = [] {
        QHash<QString, QString> m;
        for (const EditorFontOption& f : editorFontCatalog())
            m.insert(f.id, f.fontFamily);
        return m;
    }();
    // The lookup's default covers an unknown id, the other branch a missing one.
    return storedId ? fontById.value(*storedId, editorFontCatalog().first().fontFamily)
                    : editorFontCatalog().first().fontFamily;
}

} // namespace tallisk
