/*
 * Turns a call with multiple-choice questions into a question for the user, and the answered call
 * into the tool's result. checkPermissions reads the questions through ChoiceQuestion::fromJson,
 * which accepts several spellings of a key, and hands them on as a PermissionAskChoice in one
 * fixed spelling. The answers come back as an `answers` object in the input; with it present
 * checkPermissions allows the call and executeData builds the result. A call checkPermissions
 * cannot read is allowed too, because executeData throws on an input without `answers` and so
 * reports the expected shape.
 */
#include "tools/ask_user_choice_tool.h"

#include <stdexcept>

namespace tallisk {

namespace {

// The first key present with a non-null value.
const Json* firstOf(const Json& obj, std::initializer_list<const char*> keys)
{
    // The pointer returned points into obj, so it holds only while obj lives unchanged. A value
    // that is no object counts as having none of the keys.
    if (!obj.is_object())
        return nullptr;
    // The order of the keys is their precedence, and a null does not hide a later key: {"label":
    // null, "title": "A"} read with label, title gives "A".
    for (const char* k : keys)
        if (auto it = obj.find(k); it != obj.end() && !it->is_null())
            return &*it;
    return nullptr;
}

QString textOf(const Json& obj, std::initializer_list<const char*> keys)
{
    const Json* v = firstOf(obj, keys);
    if (!v)
        return {};
    // A missing key gives an empty text, but the first non-null key must be a string: with 5 under
    // `label`, a good `title` is not tried.
    if (!v->is_string())
        throw std::invalid_argument("expected a string");
    return QString::fromStdString(v->get<std::string>());
}

QString anyText(const Json& v)
{
    if (v.is_null())
        return {};
    // dump() would put quotes round a string, so strings are taken as they are; another value
    // becomes its JSON text, as 3 gives "3".
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

const char kMalformed[] =
    "AskUserQuestion: malformed call. Each question requires `question` (string), `header` (short label), and `options` "
    "(array of {label, description}, 2-4 items). Do not use `choices` instead of `options` and do not include extra `id` "
    "or `prompt` fields.";

} // namespace

Json ChoiceOption::toJson() const { return Json{{"label", label}, {"description", description}}; }

ChoiceOption ChoiceOption::fromJson(const Json& json)
{
    return {textOf(json, {"label", "title", "name", "text"}), textOf(json, {"description", "desc"})};
}

Json ChoiceQuestion::toJson() const
{
    // Started as an array so that a question without options writes [] and not null.
    Json opts = Json::array();
    for (const ChoiceOption& o : options)
        opts.push_back(o.toJson());
    return Json{{"question", question}, {"header", header}, {"options", opts}, {"multiSelect", multiSelect}};
}

ChoiceQuestion ChoiceQuestion::fromJson(const Json& json)
{
    ChoiceQuestion q;
    q.question = textOf(json, {"question", "q", "prompt"});
    q.header = textOf(json, {"header", "title", "label"});
    if (const Json* opts = firstOf(json, {"options", "choices"})) {
        // Missing options leave the list empty; a value that is no array throws, which makes
        // checkPermissions give up the whole call and not just this question.
        if (!opts->is_array())
            throw std::invalid_argument("expected a list of options");
        for (const Json& o : *opts) {
            // Entries that are no objects or have no label are dropped silently: "A", {"label":
            // "B"} and {"label": ""} leave only B, one option, too few for checkPermissions.
            if (!o.is_object())
                continue;
            ChoiceOption option = ChoiceOption::fromJson(o);
            if (!option.label.isEmpty())
                q.options << option;
        }
    }
    if (const Json* multi = firstOf(json, {"multiSelect", "multi_select"})) {
        if (!multi->is_boolean())
            throw std::invalid_argument("expected a boolean");
        q.multiSelect = multi->get<bool>();
    }
    return q;
}

QString AskUserChoiceTool::description() const
{
    return QStringLiteral(
        "Ask the user one to four multiple-choice questions during your work. Use it to gather preferences or "
        "requirements, clarify ambiguous instructions, get decisions on implementation choices, or offer directions to "
        "take.\n\n"
        "- The user can always pick \"Other\" and type their own answer; do not add an \"Other\" option.\n"
        "- Set multiSelect to true to allow several answers.\n"
        "- Put a recommended option first and end its label with \"(Recommended)\".\n"
        "- The card shows the choices: do not also list them in your text.\n"
        "- Not for confirming destructive actions; those have their own card.\n"
        "- If the user dismisses the card, do not ask again at once: acknowledge it and continue. Ask once more in plain "
        "text only if the answer is load-bearing.\n\n"
        "Each question must use the keys `question`, `header` and `options`. \"choices\" instead of \"options\", an added "
        "\"id\" or a nested \"prompt\" are rejected.");
}

Json AskUserChoiceTool::parametersSchema() const
{
    const Json option{{"type", "object"},
                      {"properties",
                       Json{{"label", Json{{"type", "string"},
                                           {"description", "The choice's display text, 1 to 5 words. Append \" (Recommended)\" to a recommended first option."}}},
                            {"description", Json{{"type", "string"}, {"description", "What choosing this option means, with its trade-offs."}}}}},
                      {"required", Json::array({"label", "description"})},
                      {"additionalProperties", false}};
    const Json question{
        {"type", "object"},
        {"properties",
         Json{{"question", Json{{"type", "string"}, {"description", "The complete question, ending with \"?\"."}}},
              {"header", Json{{"type", "string"}, {"description", "A very short label shown as a chip (12 characters or fewer)."}}},
              {"options", Json{{"type", "array"},
                               {"items", option},
                               {"minItems", 2},
                               {"maxItems", 4},
                               {"description", "2 to 4 mutually exclusive options (unless multiSelect). No \"Other\" option: the card adds one."}}},
              {"multiSelect", Json{{"type", "boolean"}, {"description", "True when the choices are not mutually exclusive."}}}}},
        {"required", Json::array({"question", "header", "options"})},
        {"additionalProperties", false}};
    // `answers` and `annotations` are declared because additionalProperties is false: an input
    // that comes back with them must still fit the schema.
    return Json{{"type", "object"},
                {"properties",
                 Json{{"questions", Json{{"type", "array"}, {"items", question}, {"minItems", 1}, {"maxItems", 4},
                                         {"description", "Questions to ask, in sequence."}}},
                      {"answers", Json{{"type", "object"}, {"description", "INTERNAL: filled by the system with the user's answers. Do not populate."}}},
                      {"annotations", Json{{"type", "object"}, {"description", "INTERNAL: filled by the system with the user's notes. Do not populate."}}}}},
                {"required", Json::array({"questions"})},
                {"additionalProperties", false}};
}

PermissionDecision AskUserChoiceTool::checkPermissions(const Json& input) const
{
    // Without this an answered call would lead to the same question once more.
    if (input.is_object() && input.contains("answers") && input["answers"].is_object())
        return PermissionAllow{};
    const Json questions = input.is_object() ? input.value("questions", Json::array()) : Json::array();
    if (!questions.is_array() || questions.empty())
        return PermissionAllow{};
    PermissionAskChoice ask;
    try {
        // A question without text or with fewer than two options is left out, and the others are
        // still asked.
        for (const Json& q : questions) {
            if (!q.is_object())
                continue;
            const ChoiceQuestion read = ChoiceQuestion::fromJson(q);
            if (!read.question.isEmpty() && read.options.size() >= 2)
                ask.questions.push_back(read.toJson());
        }
    } catch (const std::invalid_argument&) {
        // One value of a wrong type drops the questions already gathered; executeData then throws
        // with kMalformed.
        return PermissionAllow{};
    }
    if (ask.questions.empty())
        return PermissionAllow{};
    return ask;
}

std::optional<QString> AskUserChoiceTool::toAutoClassifierInput(const Json& input) const
{
    const Json questions = input.is_object() ? input.value("questions", Json()) : Json();
    // An empty array gives an empty text, while anything but an array gives no text at all.
    if (!questions.is_array())
        return std::nullopt;
    QStringList texts;
    for (const Json& q : questions)
        if (q.is_object())
            texts << jsonString(q, "question");
    return texts.join(QStringLiteral(" | "));
}

Task<Json> AskUserChoiceTool::executeData(Json input)
{
    if (!input.contains("answers") || !input["answers"].is_object())
        throw ToolArgumentError(QString::fromLatin1(kMalformed));
    Json answers = Json::object();
    QStringList parts;
    // Each value is made text, so a list such as ["A", "B"] is kept as its JSON text, in the
    // result as in the summary.
    for (auto it = input["answers"].begin(); it != input["answers"].end(); ++it) {
        const QString value = anyText(it.value());
        answers[it.key()] = value;
        parts << QStringLiteral("\"") + QString::fromStdString(it.key()) + QStringLiteral("\" = \"") + value + QStringLiteral("\"");
    }
    Json out{{"questions", input.value("questions", Json::array())}, {"answers", answers}};
    if (input.contains("annotations") && input["annotations"].is_object())
        out["annotations"] = input["annotations"];
    // An empty `answers` object stands for a dismissed card. With {"Color?": "Red"} the summary
    // begins: User answered: "Color?" = "Red".
    out["human_summary"] = parts.isEmpty() ? QStringLiteral("User dismissed the question without answering.")
                                           : QStringLiteral("User answered: ") + parts.join(QStringLiteral(", ")) +
                                                 QStringLiteral(". Continue with these answers in mind.");
    co_return out;
}

} // namespace tallisk
