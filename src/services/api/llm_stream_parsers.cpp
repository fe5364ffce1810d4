/*
 * Turns the lines of a model's reply stream into typed events, with one parser for each of two
 * protocols. Lines go to feedLine in order; it appends events to `out` and keeps its own copy of
 * the text, from which finish() builds the final message once the stream has ended. The Rarudarud
 * parser emits a call as soon as its block stops, while the OpenAI parser holds calls back until
 * toolCalls(), since a later chunk may still extend them. Both charge a budget before they store a
 * piece, and provider errors, cut calls and exceeded limits leave as exceptions.
 */
#include "services/api/llm_stream_parsers.h"

#include "services/api/llm_errors.h"
#include "services/api/payload_json.h"
#include "utils/json_limits.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

// Takes the count before the new call: with a limit of N, the Nth call comes with N - 1 and
// passes, and the next comes with N and throws.
void takeReplyToolCall(qsizetype callsBefore)
{
    if (callsBefore >= kLlmMaxToolCallsPerReply)
        throw LlmProtocolException(QStringLiteral("the reply makes more than %1 tool calls").arg(kLlmMaxToolCallsPerReply));
}

// Payloads are read through a flat view of their text: the general JSON type would build a
// tree of allocations for each of the many small objects of which only a few values are read.
namespace {
// The line must be at least `prefix` bytes long, which callers ensure by testing startsWith first.
// Trimming makes "data:{}" and "data: {}" read alike.
QByteArrayView trimmedAfter(QByteArrayView line, qsizetype prefix)
{
    return line.sliced(prefix).trimmed();
}

// A missing or non-numeric index reads as 0, so a provider that leaves it out has its deltas
// matched to block 0.
qint64 indexOf(const PayloadJson& j, int obj)
{
    const int v = j.member(obj, "index");
    return j.isNumber(v) ? qint64(j.number(v)) : 0;
}

// Cut as an error body outside 2xx is: the provider's text may be megabytes.
QString errorMessageOf(const PayloadJson& j, int error)
{
    if (j.isObject(error))
        if (auto m = j.optString(error, "message"))
            return cutLlmErrorText(*m);
    if (j.isString(error))
        return cutLlmErrorText(j.string(error));
    // An object without a message, or a value of another type, is shown as its raw JSON, shortened
    // before it is decoded.
    return cutLlmErrorText(unreadLineHead(j.raw(error)));
}

constexpr QLatin1StringView k(const char* s)
{
    return QLatin1StringView(s);
}

// Both parsers on a thread share this reader, and each line parsed replaces the last. Node numbers
// taken from it hold only within the feedLine call that parsed the line, so anything kept longer
// must be copied out, as toJson and string do.
thread_local PayloadJson reader;

// An object too wide to build in reasonable time is no model's reply: the stream fails rather
// than skipping the line, which could hold the usage or a call.
bool readPayload(PayloadJson& j, QByteArrayView payload)
{
    // Only an object is an event: anything else is refused before it is read.
    if (!payload.startsWith('{'))
        return false;
    if (j.parse(payload))
        return true;
    if (j.tooWide())
        throw LlmProtocolException(QStringLiteral("an event holds an object of more than %1 members").arg(kMaxPeerObjectMembers));
    // Malformed JSON costs only this line: the callers report it to the observer and read on.
    return false;
}
} // namespace

// The cut counts bytes and may fall inside a multi-byte character, which then decodes to a
// replacement character. The minimum is needed because first() requires a length within the view.
QString unreadLineHead(QByteArrayView payload)
{
    return QString::fromUtf8(payload.first(std::min(payload.size(), kLlmUnreadLineKeptBytes)));
}

// Prefers the object's "message", then a plain string; anything else, such as an object whose
// message is a number, is given as its whole JSON text.
QString inBandErrorMessage(const Json& error)
{
    if (error.is_object()) {
        auto m = error.find("message");
        if (m != error.end() && m->is_string())
            return QString::fromStdString(m->get<std::string>());
    }
    if (error.is_string())
        return QString::fromStdString(error.get<std::string>());
    return QString::fromStdString(error.dump());
}

// Reaching the limit exactly is allowed; one character more throws. Callers charge before they
// append, so a refused piece is never stored.
void LlmReplyBudget::take(qsizetype chars)
{
    taken_ += chars;
    if (taken_ > kLlmStreamReplyChars)
        throw LlmReplyTooLargeException(false, kLlmStreamReplyChars);
}

// Judges the line by itself, without the parser's state. The name line is enough; the data line
// after it is not needed.
bool RarudarudStreamParser::isTerminal(QByteArrayView line)
{
    return line.startsWith("event:") && trimmedAfter(line, 6) == "message_stop";
}

// A name line sets the event under which the following data lines are read. Blank lines do not
// clear it, so the name holds until another one comes.
void RarudarudStreamParser::feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out)
{
    if (line.isEmpty())
        return;
    if (line.startsWith("event:")) {
        // Most events repeat the name before them; decode only a new one.
        const QByteArrayView name = trimmedAfter(line, 6);
        if (!hasEvent_ || name != QByteArrayView(eventBytes_)) {
            eventBytes_ = name.toByteArray();
            event_ = QString::fromUtf8(name);
        }
        hasEvent_ = true;
        if (event_ == k("message_stop")) {
            complete_ = true;
            if (observer_)
                observer_->terminalMarker();
        }
        return;
    }
    if (!line.startsWith("data:"))
        return;
    const QByteArrayView payload = trimmedAfter(line, 5);
    if (payload.isEmpty())
        return;
    PayloadJson& j = reader;
    if (!readPayload(j, payload) || !j.isObject(0)) {
        if (observer_)
            observer_->unparseable(unreadLineHead(payload), payload.size());
        return;
    }
    if (observer_)
        observer_->payload(hasEvent_ ? event_ : QString(), payload);
    // Data before the first event name has been shown to the observer, but there is no event to
    // read it as.
    if (!hasEvent_)
        return;
    if (event_ == k("content_block_delta")) {
        const int d = j.member(0, "delta");
        auto block = blocks_.find(indexOf(j, 0));
        // Deltas for a block that never started or has already stopped are dropped; otherwise they
        // would change the stored input of a call already handed out.
        if (!j.isObject(d) || block == blocks_.end() || block->closed)
            return;
        const QString type = j.optString(d, "type").value_or(QString());
        if (type == k("text_delta")) {
            const QString piece = j.optString(d, "text").value_or(QString());
            if (!piece.isEmpty()) {
                budget_.take(piece.size());
                block->text += piece;
                out.emplace_back(LlmTextDelta{piece});
            }
        } else if (type == k("thinking_delta")) {
            const QString piece = j.optString(d, "thinking").value_or(QString());
            if (!piece.isEmpty()) {
                budget_.take(piece.size());
                block->thinking += piece;
                out.emplace_back(LlmReasoningDelta{piece});
            }
        } else if (type == k("input_json_delta")) {
            // Argument pieces are only gathered, with no event, because a piece alone is not valid
            // JSON: {"a" and :1} become {"a":1} together, and the call goes out at the block's
            // stop.
            const QString piece = j.optString(d, "partial_json").value_or(QString());
            budget_.take(piece.size());
            block->inputJson += piece;
        }
        return;
    }
    if (event_ == k("message_start")) {
        const int usage = j.member(j.member(0, "message"), "usage");
        // This is the starting usage; message_delta later merges its own figures into it instead
        // of replacing it.
        if (j.isObject(usage))
            usage_ = j.toJson(usage);
    } else if (event_ == k("content_block_start")) {
        const int c = j.member(0, "content_block");
        if (!j.isObject(c))
            return;
        const qint64 index = indexOf(j, 0);
        // A new block over an open call leaves that call cut, not silently replaced.
        if (auto held = blocks_.constFind(index); held != blocks_.cend() && held->type == k("tool_use") && !held->closed)
            throw LlmToolCallCutException(held->name.value_or(QString()));
        Block b;
        b.type = j.optString(c, "type").value_or(QStringLiteral("text"));
        b.id = j.optString(c, "id");
        b.name = j.optString(c, "name");
        // The fixed charge for each block makes a flood of empty blocks use up the budget too.
        budget_.take(kLlmReplyPartChars + b.type.size() + (b.id ? b.id->size() : 0) + (b.name ? b.name->size() : 0));
        // Counted apart from blocks_, because a block that reuses the index of a closed one
        // replaces it there, although the earlier call has already been handed out.
        if (b.type == k("tool_use"))
            takeReplyToolCall(toolBlocks_++);
        blocks_.insert(index, b);
    } else if (event_ == k("content_block_stop")) {
        auto block = blocks_.find(indexOf(j, 0));
        // A block ends once: a repeated stop must not run its call again.
        if (block == blocks_.end() || block->closed)
            return;
        // The flag also stops later deltas and tells finish() that the call is whole. A call that
        // received no input goes out with "{}".
        block->closed = true;
        // A call without an id still runs: the loop gives it one of its own.
        if (block->type == k("tool_use") && block->name)
            out.emplace_back(LlmToolCallReady{ToolCall{block->id.value_or(QString()), *block->name, block->inputJson.isEmpty() ? QStringLiteral("{}") : block->inputJson}});
    } else if (event_ == k("message_delta")) {
        if (auto reason = j.optString(j.member(0, "delta"), "stop_reason"))
            stopReason_ = *reason;
        const int usage = j.member(0, "usage");
        if (j.isObject(usage)) {
            if (!usage_)
                usage_ = Json::object();
            mergeJsonObject(*usage_, j.toJson(usage));
        }
    } else if (event_ == k("error")) {
        // The observer must hear of the error before the throw leaves. The status given is 200
        // because the error arrived inside the stream, and an event without an error member is
        // reported as "null".
        if (observer_)
            observer_->inBandError(unreadLineHead(payload), payload.size());
        const int error = j.member(0, "error");
        throw LlmHttpException(200, error >= 0 ? errorMessageOf(j, error) : QStringLiteral("null"));
    }
}

LlmStreamDone RarudarudStreamParser::finish() const
{
    // A call the reply never closed did not run; the reply must not pass for a finished one.
    for (const Block& b : blocks_)
        if (b.type == k("tool_use") && !b.closed)
            throw LlmToolCallCutException(b.name.value_or(QString()));
    // The event's reason is put into the OpenAI words, so "tool_use" becomes "tool_calls" and
    // "end_turn" becomes "stop"; others pass unchanged. The raw message below keeps the provider's
    // own word.
    QString reason = stopReason_;
    if (reason == k("tool_use"))
        reason = QStringLiteral("tool_calls");
    else if (reason == k("end_turn"))
        reason = QStringLiteral("stop");
    Json content = Json::array();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        const Block& b = it.value();
        if (b.type == k("text")) {
            content.push_back(Json{{"type", "text"}, {"text", b.text}});
        } else if (b.type == k("thinking")) {
            content.push_back(Json{{"type", "thinking"}, {"thinking", b.thinking}});
        } else if (b.type == k("tool_use") && b.name) {
            // The input in the raw message must be an object: empty text, broken JSON or a value
            // such as [1] becomes {}. The call already handed out keeps its text as received.
            Json input = b.inputJson.isEmpty() ? Json() : tryParsePeerJson(b.inputJson.toUtf8()).value_or(Json());
            if (!input.is_object())
                input = Json::object();
            content.push_back(Json{{"type", "tool_use"}, {"id", b.id.value_or(QString())}, {"name", *b.name}, {"input", input}});
        }
    }
    Json raw{{"content", content}, {"stop_reason", stopReason_}};
    if (usage_)
        raw["usage"] = *usage_;
    return LlmStreamDone{reason, raw};
}

bool OpenAiStreamParser::isTerminal(QByteArrayView line)
{
    return line.startsWith("data:") && trimmedAfter(line, 5) == "[DONE]";
}

void OpenAiStreamParser::feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out)
{
    // After [DONE] everything is ignored, even further data lines.
    if (complete_ || !line.startsWith("data:"))
        return;
    const QByteArrayView payload = trimmedAfter(line, 5);
    if (payload == "[DONE]") {
        complete_ = true;
        if (observer_)
            observer_->terminalMarker();
        return;
    }
    PayloadJson& j = reader;
    if (!readPayload(j, payload) || !j.isObject(0)) {
        if (observer_)
            observer_->unparseable(unreadLineHead(payload), payload.size());
        return;
    }
    if (observer_)
        observer_->payload(QString(), payload);
    // Some providers put "error": null in every chunk; only a present value is an error.
    if (const int error = j.member(0, "error"); error >= 0 && j.type(error) != PayloadJson::Type::null) {
        if (!protocolError_)
            errorMessage_ = errorMessageOf(j, error);
        protocolError_ = true;
        if (observer_)
            observer_->inBandError(unreadLineHead(payload), payload.size());
        // The provider gave up mid-reply: what came so far is no answer.
        throw LlmHttpException(200, errorMessage_);
    }
    // Read before the choices, since a chunk may carry usage with an empty choices list and would
    // leave at the return below. A later usage replaces an earlier one.
    if (const int usage = j.member(0, "usage"); j.isObject(usage))
        usage_ = j.toJson(usage);
    const int first = j.first(j.member(0, "choices"));
    if (!j.isObject(first))
        return;
    // Read before the delta is checked, so a closing chunk that has a reason but no delta still
    // counts.
    if (auto reason = j.optString(first, "finish_reason"))
        finishReason_ = *reason;
    const int delta = j.member(first, "delta");
    if (!j.isObject(delta))
        return;
    if (auto content = j.optString(delta, "content"); content && !content->isEmpty()) {
        budget_.take(content->size());
        answer_ += *content;
        out.emplace_back(LlmTextDelta{*content});
    }
    if (auto reasoning = j.optString(delta, "reasoning_content"); reasoning && !reasoning->isEmpty()) {
        budget_.take(reasoning->size());
        reasoning_ += *reasoning;
        out.emplace_back(LlmReasoningDelta{*reasoning});
    }
    const int calls = j.member(delta, "tool_calls");
    if (!j.isArray(calls))
        return;
    for (int c : j.elements(calls)) {
        if (!j.isObject(c))
            continue;
        // A chunk without an index continues the call read last.
        const int at = j.member(c, "index");
        const qint64 index = j.isNumber(at) ? qint64(j.number(at)) : lastIndex_;
        lastIndex_ = index;
        const std::optional<QString> id = j.optString(c, "id");
        const int f = j.member(c, "function");
        const std::optional<QString> name = j.isObject(f) ? j.optString(f, "name") : std::nullopt;
        const int args = j.isObject(f) ? j.member(f, "arguments") : -1;
        // Calls are kept by index and generation because some providers reuse an index. If index 0
        // holds call a and a piece for call b arrives there too, startsAnotherCall makes the
        // generation go from 0 to 1, and b gets the entry (0, 1) instead of being appended to a.
        int& generation = generation_[index];
        bool echoes = false;
        if (const auto held = calls_.constFind({index, generation});
            held != calls_.cend() && ToolCall::startsAnotherCall(held->id, held->name, held->end.whole(), !held->arguments.isEmpty(), id, name)) {
            ++generation;
            // Providers without index or id open each call by its name and no arguments, so such a
            // piece stays a call; one that also repeats the held call's id is that call's echo.
            const bool bringsArguments = args >= 0 && !(j.isString(args) ? j.string(args).isEmpty() : j.type(args) == PayloadJson::Type::null);
            echoes = !bringsArguments && id && !id->isEmpty() && held->id == id && held->name == name;
        }
        // Charged and counted only when the entry is first made; later pieces of the same call pay
        // for their text alone. Echoes count towards the call limit as well.
        if (!calls_.contains({index, generation})) {
            budget_.take(kLlmReplyPartChars);
            takeReplyToolCall(calls_.size());
        }
        Partial& p = calls_[{index, generation}];
        // The echo gets an entry of its own, so the held call stays untouched. toolCalls() leaves
        // it out only while it has no arguments; if some follow, it is a call after all.
        if (echoes)
            p.echoesPrevious = true;
        // A later empty id does not erase a known one: "c1" followed by "" stays "c1".
        if (id && (!p.id || !id->isEmpty())) {
            budget_.take(id->size());
            p.id = *id;
        }
        // The name is replaced, not appended, so a provider that repeats it in each chunk does not
        // lengthen it.
        if (name) {
            budget_.take(name->size());
            p.name = *name;
        }
        if (args >= 0) {
            // Arguments sent as a JSON value instead of a string are turned into text first, so
            // both forms add up the same way.
            const QString text = j.isString(args) ? j.string(args) : ToolCall::argumentsTextOf(j.toJson(args));
            budget_.take(text.size());
            p.arguments += text;
            // Must be fed exactly the text that was appended: its whole() helps decide above
            // whether the next piece opens another call.
            p.end.feed(text);
        }
    }
}

// Meant for the end of the stream, as arguments may grow until then. Entries that never received a
// name are left out, and empty arguments become "{}".
std::vector<ToolCall> OpenAiStreamParser::toolCalls() const
{
    std::vector<ToolCall> out;
    for (auto it = calls_.begin(); it != calls_.end(); ++it)
        if (it->name && !(it->echoesPrevious && it->arguments.isEmpty()))
            out.push_back(ToolCall{it->id.value_or(QString()), *it->name, it->arguments.isEmpty() ? QStringLiteral("{}") : it->arguments});
    return out;
}

// The calls come from the caller, so the message lists the ones it settled on. The raw result has
// the shape of a one-shot reply, with the message under choices[0], and tool_calls appears only
// when there are calls.
LlmStreamDone OpenAiStreamParser::finish(const std::vector<ToolCall>& calls) const
{
    Json message{{"role", "assistant"}, {"content", answer_}};
    if (!reasoning_.isEmpty())
        message["reasoning_content"] = reasoning_;
    if (!calls.empty()) {
        Json list = Json::array();
        for (const ToolCall& c : calls)
            list.push_back(c.toOpenAiJson());
        message["tool_calls"] = list;
    }
    Json raw{{"choices", Json::array({Json{{"message", message}, {"finish_reason", finishReason_}}})}};
    if (usage_)
        raw["usage"] = *usage_;
    return LlmStreamDone{finishReason_, raw};
}

} // namespace tallisk
