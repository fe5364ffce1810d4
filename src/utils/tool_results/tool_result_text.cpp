/*
 * Turns the result map of a tool call into the text of its message. formatDispatchedToolResult
 * splits on "ok": a success goes through the tool's formatter, with the JSON text as fallback, and
 * everything else becomes a <tool_use_error> text. The helpers accept a value of any JSON type,
 * checking for an object before they look up a key.
 */
#include "utils/tool_results/tool_result_text.h"

namespace tallisk {

namespace {

// Text values as they are; other values by their JSON text; null and absent as nothing.
QString field(const Json& map, const char* key)
{
    if (!map.is_object())
        return {};
    auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return toJsonText(*it);
}

// Strict on purpose of the split: a missing "ok", or one that is a string or number, counts as
// failure.
bool isOkTrue(const Json& map)
{
    if (!map.is_object())
        return false;
    auto it = map.find("ok");
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

QString formatDispatchedToolResult(const QString& toolName, const Json& result,
                                   const std::function<std::optional<QString>(const Json&)>& formatter)
{
    if (!isOkTrue(result))
        return encodeToolError(result, toolName);
    std::optional<QString> text;
    // The formatter sees only the unwrapped data, whereas the fallback below encodes the whole
    // result, "ok" included.
    if (formatter)
        text = formatter(unwrapResultData(result));
    if (!text)
        text = encodeToolResult(result);
    // Applies to a formatter's blank text: " \n " from Read becomes "(Read completed with no
    // output)".
    if (text->trimmed().isEmpty())
        return u'(' + toolName + QStringLiteral(" completed with no output)");
    return *text;
}

QString encodeToolError(const Json& result, const QString& toolName)
{
    const QString error = field(result, "error");
    const QString message = field(result, "message");
    QString label;
    // Only ExecutionError is reworded, to name the tool; other error texts are shown as they
    // stand.
    if (error == u"InputValidationError")
        label = error;
    else if (error == u"ExecutionError")
        label = toolName.isEmpty() ? QStringLiteral("Error calling tool") : QStringLiteral("Error calling tool (") + toolName + u')';
    else
        label = error;

    QString out = QStringLiteral("<tool_use_error>");
    // The message follows the label after a colon, stands alone without one, and "Tool error"
    // fills in when both are empty.
    if (!label.isEmpty()) {
        out += label;
        if (!message.isEmpty())
            out += QStringLiteral(": ") + message;
    } else {
        out += message.isEmpty() ? QStringLiteral("Tool error") : message;
    }
    if (result.is_object()) {
        // Phase and dispatch state are shown only when they are strings; the fields after them go
        // through field(), which also prints other values as JSON.
        if (auto p = result.find("phase"); p != result.end() && p->is_string())
            out += QStringLiteral("\nPhase: ") + QString::fromStdString(p->get<std::string>());
        if (auto d = result.find("dispatchState"); d != result.end() && d->is_string())
            out += QStringLiteral("\nDispatch: ") + QString::fromStdString(d->get<std::string>());
    }
    if (const QString hint = field(result, "hint"); !hint.isEmpty())
        out += u'\n' + hint;
    if (const QString details = field(result, "details"); !details.isEmpty())
        out += u'\n' + details;
    if (const QString raw = field(result, "raw"); !raw.isEmpty())
        out += QStringLiteral("\nraw: ") + raw;
    out += QStringLiteral("</tool_use_error>");
    return out;
}

QString encodeToolResult(const Json& map)
{
    // Every Json value has a text form; invalid UTF-8 is replaced while encoding.
    return toJsonText(map);
}

Json unwrapResultData(const Json& result)
{
    if (isOkTrue(result)) {
        auto it = result.find("data");
        // Data that is a list or a plain value is not unwrapped, so the caller then gets the whole
        // map.
        if (it != result.end() && it->is_object())
            return *it;
    }
    return result;
}

// Unlike isOkTrue, this keeps "no usable flag" apart from a false one.
std::optional<bool> toolResultOk(const Json& result)
{
    if (!result.is_object())
        return std::nullopt;
    auto it = result.find("ok");
    if (it == result.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

} // namespace tallisk
