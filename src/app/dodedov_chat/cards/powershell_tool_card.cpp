/*
 * Picks what a finished PowerShell call shows: the printed text of both streams, or one line
 * standing in for it. The error flag is worked out separately and doesn't change which text is
 * chosen.
 */
#include "app/dodedov_chat/cards/powershell_tool_card.h"

namespace tallisk {

namespace {
QString withoutTrailingSpace(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}
} // namespace

std::optional<ToolCardResult> PowerShellToolCard::buildToolResultCard(const Json& result, bool) const
{
    const QString out = jsonString(result, "stdout");
    const QString err = jsonString(result, "stderr");
    const std::optional<QString> interpretation = jsonOptString(result, "return_code_interpretation");
    const bool noOutputExpected = jsonBool(result, "no_output_expected");
    // An explicit "_is_error" wins over the exit code: exit code 1 with "_is_error" false is no
    // error. Without either, the call counts as successful.
    bool isError = false;
    if (result.contains("_is_error") && result["_is_error"].is_boolean())
        isError = result["_is_error"].get<bool>();
    else if (result.contains("exit_code") && result["exit_code"].is_number())
        isError = result["exit_code"].get<double>() != 0;

    QString summary;
    if (out.isEmpty() && err.isEmpty())
        summary = interpretation ? *interpretation : noOutputExpected ? QStringLiteral("Done") : QStringLiteral("(No output)");
    QStringList parts;
    for (const QString& text : {withoutTrailingSpace(out), withoutTrailingSpace(err)})
        if (!text.isEmpty())
            parts << text;
    const QString body = parts.join(QLatin1Char('\n'));
    // Reached with output of blanks only: it isn't empty, so it gets no summary, yet trimming
    // leaves no body.
    if (body.isEmpty() && summary.isEmpty())
        return std::nullopt;
    ToolCardResult card;
    if (!summary.isEmpty())
        card.summary = summary;
    if (!body.isEmpty())
        card.detail = body;
    card.isError = isError;
    card.maxBodyHeight = 800;
    return card;
}

} // namespace tallisk
