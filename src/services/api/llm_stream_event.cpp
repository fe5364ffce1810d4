/*
 * Narrows a finish reason to eight known words by exact, case-sensitive match, so diagnostics
 * never carry a provider's free text; a raw "end_turn", for example, becomes "other".
 */
#include "services/api/llm_stream_event.h"

namespace tallisk {

QString diagnosticFinishReason(const std::optional<QString>& finishReason)
{
    static const char16_t* const kKnown[] = {u"stop", u"tool_calls", u"length", u"max_tokens",
                                             u"content_filter", u"refusal", u"stop_sequence", u"pause_turn"};
    if (finishReason)
        for (const char16_t* k : kKnown)
            if (*finishReason == QStringView(k))
                return *finishReason;
    return QStringLiteral("other");
}

} // namespace tallisk
