#pragma once

#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The one failure of the browser agent: a code the model can act on, an English message, and,
// where the raising step knows them, the phase that failed and whether input may already have
// reached the page ("notSent", "sent", "uncertain").
class BrowserAgentException : public Error {
public:
    BrowserAgentException(QString code, const QString& message, std::optional<QString> phase = std::nullopt,
                          std::optional<QString> dispatchState = std::nullopt);

    // From an error that crossed a boundary (the web view host, the page runtime): phase and
    // dispatch state are read from details when it is a map holding them as texts.
    static BrowserAgentException fromDetails(QString code, const QString& message, const Json& details);
    // The same code and message, stamped with exactly this dispatch state and phase.
    BrowserAgentException atDispatch(QString dispatchState, QString phase) const;

    const std::optional<QString>& phase() const { return phase_; }
    const std::optional<QString>& dispatchState() const { return dispatchState_; }
    // What the model should do next; none when nothing specific applies.
    std::optional<QString> recovery() const;
    // The failed tool result: "ok", "error", "message", then phase, dispatch state and hint
    // when present.
    Json result() const;
    // The code, ": " and the message.
    QString text() const;

private:
    std::optional<QString> phase_;
    std::optional<QString> dispatchState_;
};

} // namespace tallisk
