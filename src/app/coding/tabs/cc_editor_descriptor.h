#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Which kind of tab an editor opens. Only text and the viewers have descriptors; the others map
// to a text tab.
enum class EditorKind { text, diff, web, image, markdown, html, pdf, docx, audio, video, binary };

// Automatic selection rank: an option editor is chosen only by an association or a reopen.
enum class EditorPriority { builtin, option, default_ };

struct EditorDescriptor {
    EditorKind kind = EditorKind::text;
    QString id;
    QString label;
    std::optional<QString> shortLabel;
    EditorPriority priority = EditorPriority::default_;
    QStringList globs;
    bool operator==(const EditorDescriptor&) const = default;
};

namespace editor_ids {
inline const QString text = QStringLiteral("workbench.editor.text");
inline const QString imagePreview = QStringLiteral("workbench.editor.imagePreview");
inline const QString markdownPreview = QStringLiteral("workbench.editor.markdownPreview");
inline const QString html = QStringLiteral("workbench.editor.html");
inline const QString audio = QStringLiteral("workbench.editor.audio");
inline const QString pdf = QStringLiteral("workbench.editor.pdf");
inline const QString docx = QStringLiteral("workbench.editor.docx");
// Outside the catalog: only tabs and stored state use these.
inline const QString web = QStringLiteral("workbench.editor.web");
inline const QString findResults = QStringLiteral("workbench.editor.findResults");
} // namespace editor_ids

// The editor id, ":" and the path or URL.
QString editorTabId(const QString& editorId, const QString& resource);

} // namespace tallisk
