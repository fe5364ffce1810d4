/*
 * Converts tool calls to and from JSON and supports putting streamed calls together.
 * ToolArgumentsEnd follows the argument text as it arrives, and its verdict is the kind of answer
 * startsAnotherCall takes as heldArgumentsWhole to tell a repeated name from a new call.
 */
#include "types/tool_call.h"

#include <stdexcept>

namespace tallisk {

Json ToolCall::toJson() const
{
    return Json{{"id", id}, {"name", name}, {"arguments", arguments}};
}

Json ToolCall::toOpenAiJson() const
{
    return Json{{"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", arguments}}}};
}

ToolCall ToolCall::fromOpenAiJson(const Json& obj)
{
    if (!obj.is_object())
        throw std::invalid_argument("tool call is not an object");
    const auto fn = obj.find("function");
    if (fn == obj.end() || !fn->is_object())
        throw std::invalid_argument("tool call \"function\" is not an object");
    const auto id = obj.find("id");
    const auto name = fn->find("name");
    if (name == fn->end() || !name->is_string())
        throw std::invalid_argument("tool call \"function\".\"name\" is not a string");
    ToolCall call;
    if (id != obj.end() && id->is_string())
        call.id = id->get<QString>();
    call.name = name->get<QString>();
    // Missing, null or empty arguments leave the default "{}" in place.
    if (const auto args = fn->find("arguments"); args != fn->end())
        if (QString text = argumentsTextOf(*args); !text.isEmpty())
            call.arguments = std::move(text);
    return call;
}

QString ToolCall::argumentsTextOf(const Json& value)
{
    if (value.is_string())
        return value.get<QString>();
    if (value.is_object())
        return toJsonText(value);
    return QString();
}

bool ToolCall::startsAnotherCall(const std::optional<QString>& heldId, const std::optional<QString>& heldName, bool heldArgumentsWhole,
                                 bool heldHasArguments, const std::optional<QString>& id, const std::optional<QString>& name)
{
    // Ids decide only when both are present, non-empty and different; otherwise the names are
    // compared.
    if (id && !id->isEmpty() && heldId && !heldId->isEmpty() && *heldId != *id)
        return true;
    if (!name || name->isEmpty() || !heldName || !heldHasArguments)
        return false;
    // With "Read" held and named again, {"a": is unfinished, so the chunk continues that call;
    // after {"a":1} it starts a new one.
    return *name != *heldName || heldArgumentsWhole;
}

void ToolArgumentsEnd::feed(QStringView piece)
{
    // All state lives in members, so a piece may end anywhere, even between a backslash and the
    // character it escapes.
    for (const QChar c : piece) {
        if (closed_ || scalar_)
            return;
        if (!opened_) {
            if (c.isSpace())
                continue;
            if (c != u'{' && c != u'[') {
                scalar_ = true;
                return;
            }
            opened_ = true;
            depth_ = 1;
            continue;
        }
        // Braces inside strings are not counted: in {"a":"}"} the first closing brace is skipped
        // and the last brings depth_ from 1 to 0.
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == u'\\')
                escaped_ = true;
            else if (c == u'"')
                inString_ = false;
            continue;
        }
        if (c == u'"')
            inString_ = true;
        else if (c == u'{' || c == u'[')
            ++depth_;
        else if ((c == u'}' || c == u']') && --depth_ == 0)
            closed_ = true;
    }
}

} // namespace tallisk
