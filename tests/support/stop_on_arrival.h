#pragma once

#include "tests/support/scripted_model_server.h"
#include "tool.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QTimer>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk::test {

// Runs a tool call whose helper model holds reply behind gate (a gate of its own: a released one
// stays open), with the turn's Stop pressed the moment the request reaches the model; the reply
// is let through after. Answers how the call ended: none when it ran to its end.
inline std::exception_ptr callStoppedOnArrival(ScriptedModelServer& models, ModelTurn held, const QString& gate,
                                               const std::function<void()>& call)
{
    held.headGate = gate;
    models.enqueue(held);
    const qsizetype before = models.requests().size();
    auto turn = std::make_shared<AbortSignal>();
    QTimer stopOnArrival;
    stopOnArrival.setInterval(5);
    QObject::connect(&stopOnArrival, &QTimer::timeout, [&] {
        if (models.requests().size() > before)
            turn->abort();
    });
    stopOnArrival.start();
    ToolCallValues values;
    values.turnSignal = turn;
    std::exception_ptr failure;
    {
        ToolCallScope scope(values);
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    models.release(gate);
    return failure;
}

} // namespace tallisk::test
