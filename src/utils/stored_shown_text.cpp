/*
 * Tries the templates in the order given and returns at the first that fits. A template without
 * brace tokens must equal the text; any other has its leading literal compared first and is then
 * turned by templatePattern into a pattern whose captures, paired with the placeholder names,
 * become the arguments.
 */
#include "utils/stored_shown_text.h"

#include <QtCore/QRegularExpression>

#include <algorithm>

namespace tallisk {

namespace {

const QRegularExpression& placeholderTokens()
{
    // Doubled braces are tried first, so "{{name}}" reads as an escaped "{", the word name and an
    // escaped "}", not as a placeholder.
    static const QRegularExpression re(QStringLiteral(R"(\{\{|\}\}|\{([a-zA-Z_][a-zA-Z0-9_]*|[0-9]+)\})"));
    return re;
}

// The template as an anchored pattern, and its placeholders in order.
std::pair<QRegularExpression, QStringList> templatePattern(const QString& source)
{
    QString pattern;
    QStringList names;
    qsizetype pos = 0;
    for (auto it = placeholderTokens().globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        pattern += QRegularExpression::escape(source.mid(pos, m.capturedStart() - pos));
        if (m.hasCaptured(1)) {
            // [\s\S] lets a value run over line breaks, which a plain dot would not match.
            pattern += QStringLiteral("([\\s\\S]*?)");
            names << m.captured(1);
        } else {
            pattern += QRegularExpression::escape(m.captured().left(1)); // "{{" stands for "{"
        }
        pos = m.capturedEnd();
    }
    pattern += QRegularExpression::escape(source.mid(pos));
    return {QRegularExpression(QRegularExpression::anchoredPattern(pattern)), names};
}

} // namespace

std::optional<ShownText> recogniseShownText(const QString& english, const QStringList& sources)
{
    for (const QString& source : sources) {
        // Most texts differ from most templates before the first placeholder; only those that
        // agree that far are matched in full.
        const QRegularExpressionMatch first = placeholderTokens().match(source);
        if (!first.hasMatch()) {
            if (english == source)
                return ShownText{source, {}};
            continue;
        }
        if (!english.startsWith(QStringView(source).left(first.capturedStart())))
            continue;
        const auto [pattern, names] = templatePattern(source);
        const QRegularExpressionMatch m = pattern.match(english);
        if (!m.hasMatch())
            continue;
        ShownText text{source, {}};
        // Group 0 is the whole match, so names[i] belongs to group i + 1. A name that occurs twice
        // keeps its first value.
        for (qsizetype i = 0; i < names.size(); ++i)
            if (std::none_of(text.args.begin(), text.args.end(), [&](const ShownTextArg& a) { return a.name == names[i]; }))
                text.args.push_back({names[i], m.captured(int(i) + 1)});
        return text;
    }
    return std::nullopt;
}

} // namespace tallisk
