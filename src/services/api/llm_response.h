#pragma once

#include "types/tool_call.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A whole model reply: the result of a one-shot call, or assembled from a finished stream.
struct LlmResponse {
    QString content;
    QList<ToolCall> toolCalls;
    QString finishReason = QStringLiteral("stop");
    Json raw = Json::object();
    std::optional<QString> reasoningContent;

    // Whether the model stopped at its output limit, in either protocol's words: the reply is cut.
    bool cutByOutputLimit() const
    {
        const QString r = finishReason.toLower();
        return r == u"length" || r == u"max_tokens" || r == u"max_output_tokens" || r == u"output_token_limit";
    }
};

} // namespace tallisk
