/*
 * Turns the JSON result of a shell command into ordered segments for a card: output, then errors,
 * then the cwd notice. Stderr is cleaned in two steps, sandbox blocks first and the notice second,
 * and what is left after both becomes the error segment. An info line is made only when no other
 * segment exists.
 */
#include "app/dodedov_chat/cards/bash_tool_card.h"

#include "utils/i18n/i18n.h"
#include "utils/js_regexp.h"

namespace tallisk {

std::optional<ToolCardResult> BashToolCard::buildToolResultCard(const Json& result, bool) const
{
    const QString out = jsonString(result, "stdout");
    QString err = jsonString(result, "stderr");
    const std::optional<QString> interpretation = jsonOptString(result, "return_code_interpretation");
    const bool noOutputExpected = jsonBool(result, "no_output_expected");
    const bool background = jsonString(result, "status") == QLatin1String("async_launched");

    // The lazy match ends each block at its own closing tag, so text between two blocks survives.
    static const JsRegExp sandbox = JsRegExp::compile(QStringLiteral("<sandbox_violations>[\\s\\S]*?</sandbox_violations>"),
                                                      QStringLiteral("g"));
    if (sandbox.matchFrom(err, 0))
        err = sandbox.replace(err, QString()).trimmed();
    // Here $ is the end of the whole text, not of a line. Taking out the sandbox blocks and
    // trimming first lets the notice match even when a block followed it.
    static const JsRegExp reset = JsRegExp::compile(QStringLiteral("(?:^|\\n)(Shell cwd was reset to .+)$"), QStringLiteral("g"));
    std::optional<QString> warning;
    if (const auto m = reset.matchFrom(err, 0)) {
        warning = m->captures.value(1);
        err = reset.replace(err, QString()).trimmed();
    }

    QList<ToolResultSegment> segments;
    QString trimmedOut = out;
    // Trims the end only, so the indentation of the first line stays.
    while (!trimmedOut.isEmpty() && trimmedOut.back().isSpace())
        trimmedOut.chop(1);
    if (!out.isEmpty())
        segments.append({ToolResultSegment::Kind::output, trimmedOut});
    if (!err.trimmed().isEmpty())
        segments.append({ToolResultSegment::Kind::errorOutput, err.trimmed()});
    if (warning)
        segments.append({ToolResultSegment::Kind::warning, *warning});
    if (segments.isEmpty()) {
        // The first reason that applies wins: a background launch, then the interpretation, then
        // expected silence.
        QString info = I(QStringLiteral("(No output)"));
        if (background)
            info = I(QStringLiteral("Running in the background"));
        else if (interpretation)
            info = *interpretation;
        else if (noOutputExpected)
            info = I(QStringLiteral("Done"));
        segments.append({ToolResultSegment::Kind::info, info});
    }
    ToolCardResult card;
    card.segments = segments;
    card.isError = false;
    if (const auto cwd = jsonOptString(result, "cwd"))
        card.cwd = cwd;
    return card;
}

} // namespace tallisk
