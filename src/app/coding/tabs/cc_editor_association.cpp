/*
 * Chooses an editor for a file name from the user's associations. `resolve` walks the entries in
 * order and stops at the first text value whose glob matches; `matchesEditorGlob` expands brace
 * groups by recursion until a plain glob is left. `setDefault` works on a copy and leaves its
 * input as it was.
 */
#include "app/coding/tabs/cc_editor_association.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

bool matchesEditorGlob(const QString& name, const QString& glob)
{
    if (glob == QLatin1String("*"))
        return true;
    // Greedy, so the last brace group is expanded first; the recursion expands the rest.
    static const QRegularExpression braces(QStringLiteral("^(.*)\\{([^}]+)\\}(.*)$"));
    // "*.{jpg,png}" is tried as "*.jpg", then as "*.png". An empty "{}" is no group and is
    // compared as it stands.
    if (const QRegularExpressionMatch m = braces.match(glob); m.hasMatch()) {
        const QString before = m.captured(1);
        const QString after = m.captured(3);
        for (const QString& alternative : m.captured(2).split(QLatin1Char(','))) {
            if (matchesEditorGlob(name, before + alternative + after))
                return true;
        }
        return false;
    }
    // The dot stays in the suffix: "*.ts" looks for ".ts", so "ats" does not match.
    if (glob.startsWith(QLatin1String("*.")))
        return name.toLower().endsWith(glob.mid(1).toLower());
    return name == glob;
}

std::optional<QString> EditorAssociation::resolve(const Json& associations, const QString& name)
{
    if (!associations.is_object())
        return std::nullopt;
    for (const auto& [glob, editor] : associations.items()) {
        if (editor.is_string() && matchesEditorGlob(name, QString::fromStdString(glob)))
            return QString::fromStdString(editor.get<std::string>());
    }
    return std::nullopt;
}

Json EditorAssociation::setDefault(const Json& associations, const QString& glob, const QString& editorId)
{
    Json next = associations.is_object() ? associations : Json::object();
    next[glob.toStdString()] = editorId.toStdString();
    return next;
}

} // namespace tallisk
