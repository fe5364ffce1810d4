#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One tool call the model asked for. The arguments stay the JSON text as received; "{}"
// means none.
struct ToolCall {
    QString id;
    QString name;
    QString arguments = QStringLiteral("{}");

    bool operator==(const ToolCall&) const = default;

    Json toJson() const;
    // An entry of "tool_calls" in an OpenAI-style chat message.
    Json toOpenAiJson() const;
    // Throws std::invalid_argument when "function" or its "name" is missing or mistyped. A
    // missing or null id stays empty: the turn gives such a call its own.
    static ToolCall fromOpenAiJson(const Json& obj);

    // The wire's "arguments" as text, streamed or whole: providers that send an object mean
    // that object, not an empty call.
    static QString argumentsTextOf(const Json& value);
    // Whether a streamed chunk for the call being read starts another call: a different id, or a
    // function named again once the current call has its name and arguments, when the name is
    // another or the arguments are whole already. Some providers repeat the name in every piece of
    // one call's arguments; those that send neither index nor id mark a new call only this way.
    static bool startsAnotherCall(const std::optional<QString>& heldId, const std::optional<QString>& heldName, bool heldArgumentsWhole,
                                  bool heldHasArguments, const std::optional<QString>& id, const std::optional<QString>& name);
};

// Follows a call's argument text piece by piece and tells once it holds one whole JSON object
// or array, whatever braces its strings hold. Linear in the text, however it is cut.
class ToolArgumentsEnd {
public:
    void feed(QStringView piece);
    bool whole() const { return closed_; }

private:
    int depth_ = 0;
    bool opened_ = false;
    bool scalar_ = false; // began with something else: never counted as whole
    bool inString_ = false;
    bool escaped_ = false;
    bool closed_ = false;
};

} // namespace tallisk
