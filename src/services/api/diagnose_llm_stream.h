#pragma once

#include "services/api/llm_stream_event.h"
#include "utils/json.h"

#include <QCoro/QCoroAsyncGenerator>

#include <QtCore/QString>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

class AbortSignal;
class Clock;

// The "llm.stream" diagnostic operation as the stream wrapper reports to it; the model
// clients adapt their operation to this.
class LlmStreamOperation {
public:
    virtual ~LlmStreamOperation() = default;
    virtual void checkpoint(const QString& stage, const Json& fields) = 0;
    virtual void finish(const QString& outcome, const Json& fields, std::exception_ptr error) = 0;
};

// Forwards every event of inner unchanged and reports progress and the outcome to operation:
// "first_progress", "stream_progress" every 5 s of activity, and one finish ("success",
// "error", "incomplete" or "cancelled"). Dropping the returned stream stops reading inner.
QCoro::AsyncGenerator<LlmStreamEvent> diagnoseLlmStream(std::shared_ptr<LlmStreamOperation> operation,
                                                        QCoro::AsyncGenerator<LlmStreamEvent> inner,
                                                        std::function<bool()> isComplete,
                                                        std::shared_ptr<AbortSignal> signal,
                                                        std::function<bool()> hasProtocolError = {},
                                                        const Clock* clock = nullptr);

} // namespace tallisk
