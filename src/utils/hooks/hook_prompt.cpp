/*
 * Handles the line protocol by which a running hook asks the user a question: recognises a
 * question in one line of output, takes such lines out of the collected text, and encodes the
 * answer. Parsing and stripping both work on trimmed lines, so the set given to the stripper has
 * to hold trimmed text or nothing will match.
 */
#include "utils/hooks/hook_prompt.h"

#include "utils/json.h"

#include <QtCore/QStringList>

namespace tallisk {

std::optional<HookPromptRequest> parseHookPromptLine(const QString& line)
{
    const QString trimmed = line.trimmed();
    // Turns ordinary output away before the JSON parser runs.
    if (!trimmed.startsWith(QLatin1Char('{')))
        return std::nullopt;
    const std::optional<Json> parsed = tryParseJson(trimmed.toUtf8());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& o = *parsed;
    const auto prompt = o.find("prompt");
    const auto message = o.find("message");
    const auto options = o.find("options");
    if (prompt == o.end() || !prompt->is_string() || prompt->get<std::string>().empty())
        return std::nullopt;
    if (message == o.end() || !message->is_string() || options == o.end() || !options->is_array())
        return std::nullopt;
    HookPromptRequest request;
    request.prompt = QString::fromStdString(prompt->get<std::string>());
    request.message = QString::fromStdString(message->get<std::string>());
    for (const Json& option : *options) {
        // One malformed option rejects the whole line, so a question is never shown with some of
        // its choices missing.
        if (!option.is_object())
            return std::nullopt;
        const auto key = option.find("key");
        const auto label = option.find("label");
        if (key == option.end() || !key->is_string() || label == option.end() || !label->is_string())
            return std::nullopt;
        HookPromptOption out{QString::fromStdString(key->get<std::string>()), QString::fromStdString(label->get<std::string>()), {}};
        // The description is optional: one of another type is dropped and the option stays.
        if (const auto d = option.find("description"); d != option.end() && d->is_string())
            out.description = QString::fromStdString(d->get<std::string>());
        request.options.append(std::move(out));
    }
    return request;
}

QString stripHookPromptLines(const QString& text, const QSet<QString>& seen)
{
    if (seen.isEmpty())
        return text;
    QStringList kept;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!seen.contains(line.trimmed()))
            kept << line;
    }
    // Lines are kept untrimmed, and a final line break survives as an empty last part: "a\n{…}\n"
    // with the middle line seen gives "a\n".
    return kept.join(QLatin1Char('\n'));
}

QString encodeHookPromptResponse(const QString& promptId, const QString& key)
{
    Json o = Json::object();
    o["prompt_response"] = promptId;
    o["selected"] = key;
    return toJsonText(o);
}

} // namespace tallisk
