/*
 * Supplies the text side of the tool cards: their shared styles, the indenting of JSON in terminal
 * output, and the names, arguments and tooltips of files. The error and segment styles are derived
 * from the secondary and terminal styles, so a change of size or line height there carries over to
 * them. JSON is handled line by line, and a line is replaced only if its indented form says the
 * same.
 */
#include "app/dodedov_chat/cards/tool_card_text.h"

#include "app/components/app_colors.h"
#include "utils/files/fs_paths.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

namespace tallisk {

using namespace AppColors;

AppTextStyle toolSecondaryTextStyle()
{
    return {.size = 13, .lineHeight = 2.0, .color = color(muted)};
}

AppTextStyle toolErrorTextStyle()
{
    return toolSecondaryTextStyle().withColor(color(danger));
}

AppTextStyle toolTerminalTextStyle()
{
    return {.family = QStringLiteral("monospace"), .size = 11, .lineHeight = 1.5};
}

AppTextStyle segmentKindStyle(ToolResultSegment::Kind kind)
{
    // The switch has no default, which lets a compiler warn when a new kind isn't handled. Info
    // leaves it to share the secondary style returned at the end.
    switch (kind) {
    case ToolResultSegment::Kind::output: return toolTerminalTextStyle().withColor(color(muted));
    case ToolResultSegment::Kind::errorOutput: return toolTerminalTextStyle().withColor(color(danger));
    case ToolResultSegment::Kind::warning: return toolSecondaryTextStyle().withColor(color(warningAmber));
    case ToolResultSegment::Kind::info: break;
    }
    return toolSecondaryTextStyle();
}

namespace {

QString withoutWhitespace(QString s)
{
    static const QRegularExpression ws(QStringLiteral(R"(\s+)"));
    return s.remove(ws);
}

// Gives back the line itself whenever it isn't a JSON object or array. The check of the first
// character spares ordinary output a parse and leaves bare numbers and strings alone.
QString tryFormatJsonLine(const QString& line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.size() < 2 || (trimmed[0] != u'{' && trimmed[0] != u'['))
        return line;
    const std::optional<Json> value = tryParseJson(line.toUtf8());
    if (!value)
        return line;
    const QString indented = QString::fromUtf8(toJsonBytesPretty(*value, 2));
    // Numbers and escapes that decoding changes would misquote the output: keep the line then.
    QString original = line;
    // "\/" and "/" mean the same slash in JSON, so this escape is evened out and doesn't count as
    // a change in the comparison.
    original.replace(QStringLiteral("\\/"), QStringLiteral("/"));
    return withoutWhitespace(original) == withoutWhitespace(indented) ? indented : line;
}

} // namespace

QString formatTerminalContent(const QString& text)
{
    // The size counts UTF-16 units, and a text of exactly 10000 is still formatted.
    if (text.size() > 10000)
        return text;
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = tryFormatJsonLine(line);
    return lines.join(u'\n');
}

// Without a separator lastIndexOf gives -1, so the cut starts at 0 and the whole text is returned.
// A path that ends in a slash gives an empty name.
QString fileBaseName(const QString& path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    return p.mid(p.lastIndexOf(u'/') + 1);
}

QString resolveFileArg(const Json& arguments)
{
    if (!arguments.is_object())
        return {};
    Json value;
    // A null "file_path" counts as missing, so "path" gets its turn.
    if (arguments.contains("file_path") && !arguments["file_path"].is_null())
        value = arguments["file_path"];
    else if (arguments.contains("path"))
        value = arguments["path"];
    if (!value.is_string())
        return {};
    const QString s = QString::fromStdString(value.get<std::string>()).trimmed();
    return s.isEmpty() ? QString() : FsPaths::expandTilde(s);
}

QString filePathTooltip(const QString& path, const QString& label)
{
    if (label.isEmpty())
        return path;
    const bool absolute = label.startsWith(u'/') || QDir::isAbsolutePath(label);
    if (!label.startsWith(u'~') && !label.startsWith(QStringLiteral("..")) && !absolute)
        return label;
    // With no path to show, the label is the only text left for the tooltip.
    return path.isEmpty() ? label : path;
}

} // namespace tallisk
