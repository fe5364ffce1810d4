#pragma once

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct HookPromptOption {
    QString key;
    QString label;
    std::optional<QString> description;
    bool operator==(const HookPromptOption&) const = default;
};

// A question a running command hook asks the user through a line of its output.
struct HookPromptRequest {
    QString prompt; // the hook's id for the question
    QString message;
    QList<HookPromptOption> options;
    std::optional<QString> hookName;
    bool operator==(const HookPromptRequest&) const = default;
};

// None for a line that is not a well-formed prompt object; such a line stays plain output.
std::optional<HookPromptRequest> parseHookPromptLine(const QString& line);
// Drops every line whose trimmed text is in seen; unchanged when seen is empty.
QString stripHookPromptLines(const QString& text, const QSet<QString>& seen);
// {"prompt_response":<id>,"selected":<key>} without blanks, no line break.
QString encodeHookPromptResponse(const QString& promptId, const QString& key);

} // namespace tallisk
