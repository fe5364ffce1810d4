#pragma once

#include "tests/support/loopback_http_server.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

class QUrl;

namespace tallisk::test {

// One piece of a scripted model reply.
struct ModelStep {
    enum class Kind {
        Text,     // answer text, sent in pieces
        Thinking, // reasoning text, sent in pieces
        ToolCall, // a tool call whose argument JSON is sent in pieces
        Error,    // an in-band error event (the stream goes on unless a Cut follows)
        Stall,    // nothing for stallMs (or until the test releases gate)
        Cut,      // the connection closes here, without the terminal marker
    };
    Kind kind = Kind::Text;
    QStringList pieces;
    QString id;   // tool call id
    bool noId = false; // the call is sent without an id
    QString name; // tool name
    QString errorType = QStringLiteral("overloaded_error");
    QString errorMessage;
    int stallMs = 0;
    QString gate;

    static ModelStep text(QStringList pieces) { return {Kind::Text, std::move(pieces)}; }
    static ModelStep thinking(QStringList pieces) { return {Kind::Thinking, std::move(pieces)}; }
    static ModelStep toolCall(QString id, QString name, QStringList argumentPieces);
    static ModelStep error(QString message, QString type = QStringLiteral("overloaded_error"));
    static ModelStep stall(int ms, QString gate = {});
    static ModelStep cut();
};

// One scripted answer to one request: a status with an error body, or a reply of steps
// (streamed as server-sent events when the request asked for a stream, else one JSON answer).
struct ModelTurn {
    int status = 200;
    QByteArray errorBody; // sent with a status other than 200
    QList<ModelStep> steps;
    QString finishReason;  // the protocol's own value; empty: derived from the steps
    qint64 inputTokens = 12;
    qint64 outputTokens = 7;
    qint64 cachedTokens = 0;
    // Wire shape: every piece cut into writes of this many bytes (0: one write per event), and
    // "\r\n" line ends instead of "\n".
    int writeBytes = 0;
    bool crlf = false;
    // The body ends cleanly but without the protocol's terminal marker.
    bool omitTerminal = false;
    // OpenAI-compatible streams: tool call deltas without "index", as some servers send them.
    bool noCallIndex = false;
    // When set, a streamed body stays open after its last event until the test releases this
    // gate, as a server that keeps the connection alive does.
    QString holdOpenGate;
    // When set, the server takes the request and sends nothing, not even the headers, until the
    // test releases this gate (streamed or one-shot).
    QString headGate;
    // A recorded stream sent as it is (steps are ignored).
    QByteArray raw;
    // A hostile body with this turn's status (steps are ignored): prefix, then unit repeat
    // times, a write each, unitDelayMs before each. The units share one buffer, so a body of
    // gigabytes costs the server one unit.
    struct Flood {
        QByteArray prefix;
        QByteArray unit;
        int repeat = 0;
        int unitDelayMs = 0;
        // Chunked framing, or one Content-Length for the whole body.
        bool chunked = true;
    };
    std::optional<Flood> flood;

    static ModelTurn reply(QList<ModelStep> steps) { ModelTurn t; t.steps = std::move(steps); return t; }
    static ModelTurn failure(int status, QByteArray body);
    static ModelTurn recorded(QByteArray raw, int writeBytes = 0);
    static ModelTurn flooded(int status, Flood flood);
};

enum class ModelProtocol { rarudarud, openai };

// A model server on loopback that speaks the messages API ("…/v1/messages") and
// OpenAI-compatible chat completions ("…/chat/completions"), streaming or not. Each request takes
// the next turn of the script, whichever protocol it speaks; with none left it answers 500.
class ScriptedModelServer {
public:
    ScriptedModelServer();
    ~ScriptedModelServer();

    void enqueue(ModelTurn turn);
    void enqueue(QList<ModelTurn> turns);
    int turnsLeft() const;
    // Requests `picks` chooses (from their body) get `turn`, every time, and never take a turn of
    // the script: the application's own side calls (titles, suggestions) come on its schedule,
    // and one that took the conversation's next turn left the conversation waiting.
    void answerAside(std::function<bool(const QByteArray& body)> picks, ModelTurn turn);

    // Base URLs as a model configuration holds them: the messages API's ends before "/v1",
    // the OpenAI-compatible one includes it.
    QString rarudarudBaseUrl() const;
    QString openAiBaseUrl() const;
    void release(const QString& gate);

    QList<RecordedRequest> requests() const;
    LoopbackHttpServer& http();

    // The server-sent-events bytes of a turn, as this server sends them.
    static QByteArray renderStream(ModelProtocol protocol, const ModelTurn& turn);
    // The one-shot JSON answer of a turn.
    static QByteArray renderJson(ModelProtocol protocol, const ModelTurn& turn);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk::test
