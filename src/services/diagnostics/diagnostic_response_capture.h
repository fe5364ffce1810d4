#pragma once

#include "services/diagnostics/diagnostics.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <exception>
#include <optional>
#include <vector>

namespace tallisk {

class DiagnosticEvidenceStore;

// The evidence of one attempt of a streamed model call: each server-sent event prepared and
// bounded, the error body or the final assembled response, and how the stream ended. finish
// hands one response evidence to the store, with text deltas masked in the events and read
// once in an assembled partial response. UI thread only.
//
// Per attempt: create it before recording the request; on the response head set metadata
// (Diagnostics::responseMetadata of status and headers), and on a status outside 200-299 set
// body to the error body text and protocolError; addEvent for each data line (a line that is
// not a JSON map as {"unparseable_payload": line} with eventType "unparseable"); on an in-band
// error set protocolError; on the terminal marker set streamComplete; on success set body to
// the assembled final response; on failure set error. End every path with finish, passing
// "cancelled" when the call was cancelled or when neither error nor body was set.
class DiagnosticResponseCapture {
public:
    static constexpr qint64 maxEventBytes = 2097152;
    static constexpr qint64 maxOpenEventBytes = 8388608;
    static constexpr int maxEvents = 16384;

    // store: null hands the evidence to DiagnosticEvidence::store().
    DiagnosticResponseCapture(DiagnosticOperation operation, int attemptId, std::optional<QString> sessionId = std::nullopt,
                              DiagnosticEvidenceStore* store = nullptr);
    // A capture dropped unfinished finishes as "cancelled", so its bytes never stay counted.
    ~DiagnosticResponseCapture();
    DiagnosticResponseCapture(const DiagnosticResponseCapture&) = delete;
    DiagnosticResponseCapture& operator=(const DiagnosticResponseCapture&) = delete;

    // Set by the client while the stream runs.
    Json metadata = Json::object();
    // Null: none yet.
    Json body;
    std::exception_ptr error;
    bool streamComplete = false;
    bool protocolError = false;

    // Keeps one event while the limits allow, else counts it as omitted; never throws.
    void addEvent(const Json& data, const std::optional<QString>& eventType = std::nullopt) noexcept;
    // The same for a data line's payload as it arrived (a JSON map): it is kept by its own size
    // and decoded and prepared only when finish builds the evidence, on the preparation
    // worker, so a fast stream costs the UI thread a copy of the bytes and no more.
    void addPayload(QByteArrayView payload, const std::optional<QString>& eventType = std::nullopt) noexcept;
    // The first call hands the evidence over; later calls do nothing.
    void finish(const std::optional<QString>& outcome = std::nullopt) noexcept;

    bool isFinished() const noexcept { return finished_; }
    int keptEvents() const noexcept { return int(events_.size()); }
    int omittedEvents() const noexcept { return omittedEvents_; }
    // The event bytes that all open captures of the process retain.
    static qint64 openEventBytes() noexcept;

private:
    DiagnosticOperation operation_;
    DiagnosticEvidenceStore* store_;
    int attemptId_;
    std::optional<QString> sessionId_;
    // A kept event: its record, or a payload still to decode, whose bytes lie in raw_ (rawAt
    // not negative) and whose event name is types_[type] (none when negative). One buffer for
    // every payload keeps a fast stream from allocating per event.
    struct Kept {
        Json record;
        qint32 rawAt = -1;
        qint32 rawSize = 0;
        qint32 type = -1;
    };
    bool fits(qint64 size) const noexcept;
    void keep(Kept kept, qint64 size);
    std::vector<Kept> events_;
    QByteArray raw_;
    QStringList types_;
    bool undecoded_ = false;
    qint64 capturedBytes_ = 0;
    QStringList payloadOmissions_;
    int omittedEvents_ = 0;
    bool finished_ = false;
};

} // namespace tallisk
