/*
 * Tells a request too long for the model from other failures: status 400 and a known phrase in the
 * error text must both be present.
 */
#include "services/compact/compaction_result.h"

#include "services/api/llm_errors.h"

namespace tallisk {

bool isPromptTooLongError(const std::exception_ptr& error)
{
    // The pointer must hold an exception, since rethrowing a null one is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const LlmHttpException& e) {
        if (e.statusCode() != 400)
            return false;
        const QString text = QString::fromUtf8(e.what()).toLower();
        for (const char* needle : {"prompt is too long", "prompt_too_long", "context_length_exceeded", "maximum context length",
                                   "context length exceeded"})
            if (text.contains(QLatin1String(needle)))
                return true;
        return false;
    } catch (...) {
        return false;
    }
}

} // namespace tallisk
