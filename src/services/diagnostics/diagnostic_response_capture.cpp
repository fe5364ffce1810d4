#include "services/diagnostics/diagnostic_response_capture.h"

#include "services/diagnostics/diagnostic_evidence.h"
#include "services/diagnostics/diagnostic_evidence_preparation.h"
#include "services/diagnostics/diagnostic_evidence_store.h"
#include "utils/exception_text.h"

#include <cmath>
#include <map>

namespace tallisk {

namespace {

const char* const maskMarker = "[see assembled partial]";

// Every open capture shares one budget; UI thread only, like the captures.
qint64 openBytes = 0;

bool isNonEmptyText(const Json& map, const char* key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

void appendText(std::string& to, const Json& map, const char* key)
{
    if (isNonEmptyText(map, key))
        to += map[key].get_ref<const std::string&>();
}

qint64 wholeIndex(const Json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_number())
        return 0;
    const double d = it->get<double>();
    return std::isfinite(d) ? qint64(std::trunc(d)) : 0;
}

void mergeInto(Json& usage, const Json& more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        usage[it.key()] = it.value();
}

struct ToolCall {
    Json entry;
    std::string arguments;
};

// The response as the events tell it, read once instead of over hundreds of deltas.
Json assemblePartial(const std::vector<Json>& events)
{
    std::string text, reasoning;
    Json finishReason, responseId, usage;
    std::vector<qint64> order;
    std::map<qint64, ToolCall> calls;
    auto callAt = [&](qint64 index) -> ToolCall& {
        auto it = calls.find(index);
        if (it == calls.end()) {
            order.push_back(index);
            it = calls.emplace(index, ToolCall{Json{{"index", index}}, {}}).first;
        }
        return it->second;
    };
    for (const Json& record : events) {
        const auto dataIt = record.find("data");
        if (dataIt == record.end() || !dataIt->is_object())
            continue;
        const Json& data = *dataIt;
        if (const auto id = data.find("id"); id != data.end() && id->is_string())
            responseId = *id;
        if (const auto message = data.find("message"); message != data.end() && message->is_object()) {
            if (const auto id = message->find("id"); id != message->end() && id->is_string())
                responseId = *id;
            if (const auto u = message->find("usage"); u != message->end() && u->is_object())
                mergeInto(usage, *u);
        }
        if (const auto u = data.find("usage"); u != data.end() && u->is_object())
            mergeInto(usage, *u);

        if (const auto choices = data.find("choices");
            choices != data.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
            const Json& choice = choices->front();
            if (const auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string())
                finishReason = *fr;
            if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
                appendText(text, *delta, "content");
                appendText(reasoning, *delta, "reasoning_content");
                if (const auto tcs = delta->find("tool_calls"); tcs != delta->end() && tcs->is_array()) {
                    for (const Json& tc : *tcs) {
                        if (!tc.is_object())
                            continue;
                        ToolCall& call = callAt(wholeIndex(tc, "index"));
                        if (const auto id = tc.find("id"); id != tc.end() && !id->is_null())
                            call.entry["id"] = *id;
                        if (const auto fn = tc.find("function"); fn != tc.end() && fn->is_object()) {
                            if (const auto name = fn->find("name"); name != fn->end() && !name->is_null())
                                call.entry["name"] = *name;
                            appendText(call.arguments, *fn, "arguments");
                        }
                    }
                }
            }
        }

        const qint64 block = wholeIndex(data, "index");
        if (const auto cb = data.find("content_block"); cb != data.end() && cb->is_object()
            && cb->value("type", Json()) == "tool_use") {
            Json entry{{"index", block}, {"id", cb->value("id", Json())}, {"name", cb->value("name", Json())}};
            if (const auto input = cb->find("input"); input != cb->end() && !input->is_null())
                entry["input"] = *input;
            if (calls.find(block) == calls.end())
                order.push_back(block);
            calls[block] = ToolCall{std::move(entry), {}};
        }
        if (const auto delta = data.find("delta"); delta != data.end() && delta->is_object()) {
            if (record.value("event", Json()) == "content_block_delta") {
                appendText(text, *delta, "text");
                appendText(reasoning, *delta, "thinking");
                if (isNonEmptyText(*delta, "partial_json"))
                    callAt(block).arguments += (*delta)["partial_json"].get_ref<const std::string&>();
            }
            if (const auto sr = delta->find("stop_reason"); sr != delta->end() && sr->is_string())
                finishReason = *sr;
        }
    }
    Json out = Json::object();
    out["text"] = text;
    out["reasoning"] = reasoning;
    Json list = Json::array();
    for (qint64 index : order) {
        Json entry = calls[index].entry;
        entry["arguments"] = calls[index].arguments;
        list.push_back(std::move(entry));
    }
    out["tool_calls"] = std::move(list);
    if (!finishReason.is_null())
        out["finish_reason"] = finishReason;
    if (!responseId.is_null())
        out["provider_response_id"] = responseId;
    if (!usage.is_null())
        out["usage"] = usage;
    return out;
}

void mask(Json& map, const char* key)
{
    if (isNonEmptyText(map, key))
        map[key] = maskMarker;
}

Json maskedEvent(const Json& record, const QStringList& credentials)
{
    EvidencePreparation prep(credentials);
    Json out = prep.clean(record);
    if (!out.is_object())
        return out;
    const auto dataIt = out.find("data");
    if (dataIt == out.end() || !dataIt->is_object())
        return out;
    Json& data = *dataIt;
    if (const auto choices = data.find("choices"); choices != data.end() && choices->is_array()) {
        for (Json& choice : *choices) {
            if (!choice.is_object())
                continue;
            const auto delta = choice.find("delta");
            if (delta == choice.end() || !delta->is_object())
                continue;
            mask(*delta, "content");
            mask(*delta, "reasoning_content");
            if (const auto tcs = delta->find("tool_calls"); tcs != delta->end() && tcs->is_array())
                for (Json& tc : *tcs)
                    if (tc.is_object())
                        if (const auto fn = tc.find("function"); fn != tc.end() && fn->is_object())
                            mask(*fn, "arguments");
        }
    }
    if (const auto delta = data.find("delta"); delta != data.end() && delta->is_object()) {
        mask(*delta, "text");
        mask(*delta, "thinking");
        mask(*delta, "partial_json");
    }
    if (const auto cb = data.find("content_block"); cb != data.end() && cb->is_object()) {
        mask(*cb, "text");
        mask(*cb, "thinking");
    }
    return out;
}

} // namespace

DiagnosticResponseCapture::DiagnosticResponseCapture(DiagnosticOperation operation, int attemptId,
                                                     std::optional<QString> sessionId, DiagnosticEvidenceStore* store)
    : operation_(std::move(operation)), store_(store), attemptId_(attemptId), sessionId_(std::move(sessionId))
{
}

DiagnosticResponseCapture::~DiagnosticResponseCapture()
{
    finish(QStringLiteral("cancelled"));
}

qint64 DiagnosticResponseCapture::openEventBytes() noexcept
{
    return openBytes;
}

bool DiagnosticResponseCapture::fits(qint64 size) const noexcept
{
    return capturedBytes_ + size <= maxEventBytes && openBytes + size <= maxOpenEventBytes && events_.size() < size_t(maxEvents);
}

void DiagnosticResponseCapture::keep(Kept kept, qint64 size)
{
    events_.push_back(std::move(kept));
    capturedBytes_ += size;
    openBytes += size;
}

void DiagnosticResponseCapture::addEvent(const Json& data, const std::optional<QString>& eventType) noexcept
{
    if (finished_)
        return;
    try {
        EvidencePreparation prep;
        Json prepared = prep.clean(data);
        for (const QString& reason : prep.omissions())
            if (!payloadOmissions_.contains(reason))
                payloadOmissions_.append(reason);
        const qint64 size = toJsonBytes(prepared).size();
        if (!fits(size)) {
            ++omittedEvents_;
            return;
        }
        Json record = Json::object();
        if (eventType)
            record["event"] = *eventType;
        record["data"] = std::move(prepared);
        keep(Kept{std::move(record)}, size);
    } catch (...) {
        ++omittedEvents_;
    }
}

void DiagnosticResponseCapture::addPayload(QByteArrayView payload, const std::optional<QString>& eventType) noexcept
{
    if (finished_)
        return;
    try {
        const qint64 size = payload.size();
        if (!fits(size)) {
            ++omittedEvents_;
            return;
        }
        // Event names repeat (a handful per protocol): the newest is the likeliest.
        qint32 type = -1;
        if (eventType) {
            type = qint32(types_.lastIndexOf(*eventType));
            if (type < 0) {
                types_.append(*eventType);
                type = qint32(types_.size() - 1);
            }
        }
        const auto at = qint32(raw_.size());
        raw_.append(payload.data(), size);
        keep(Kept{Json(), at, qint32(size), type}, size);
        undecoded_ = true;
    } catch (...) {
        ++omittedEvents_;
    }
}

void DiagnosticResponseCapture::finish(const std::optional<QString>& outcome) noexcept
{
    if (finished_)
        return;
    finished_ = true;
    try {
        QString derived;
        if (outcome)
            derived = *outcome;
        else if (error || protocolError)
            derived = QStringLiteral("error");
        else if (streamComplete)
            derived = QStringLiteral("success");
        else
            derived = QStringLiteral("incomplete");
        Json meta = metadata.is_object() ? metadata : Json::object();
        meta["attempt_id"] = attemptId_;
        meta["stream_complete"] = streamComplete;
        meta["outcome"] = derived;
        meta["protocol_error"] = protocolError;
        if (omittedEvents_ != 0)
            meta["omitted_protocol_events"] = omittedEvents_;
        // Payloads decoded while building add their omissions; the key keeps its place.
        if (!payloadOmissions_.isEmpty() || undecoded_)
            meta["protocol_payload_omissions"] = payloadOmissions_;
        std::optional<QString> errorText;
        if (error)
            errorText = exceptionText(error);
        // The events are masked and the partial assembled on the preparation worker.
        auto build = [kept = std::move(events_), raw = std::move(raw_), types = std::move(types_), bodyValue = std::move(body), errorText,
                      omissions = payloadOmissions_, credentials = EvidencePreparation::registeredCredentials()](Json& metadata) mutable {
            std::vector<Json> events;
            events.reserve(kept.size());
            for (Kept& k : kept) {
                if (k.rawAt < 0) {
                    events.push_back(std::move(k.record));
                    continue;
                }
                const char* bytes = raw.constData() + k.rawAt;
                Json data = tryParseJson(QByteArray::fromRawData(bytes, k.rawSize)).value_or(Json());
                if (!data.is_object())
                    continue;
                EvidencePreparation prep(credentials);
                Json record = Json::object();
                if (k.type >= 0)
                    record["event"] = types[k.type];
                record["data"] = prep.clean(data);
                for (const QString& reason : prep.omissions())
                    if (!omissions.contains(reason))
                        omissions.append(reason);
                events.push_back(std::move(record));
            }
            if (metadata.is_object() && metadata.contains("protocol_payload_omissions")) {
                if (omissions.isEmpty())
                    metadata.erase("protocol_payload_omissions");
                else
                    metadata["protocol_payload_omissions"] = omissions;
            }
            Json payload = Json::object();
            if (!bodyValue.is_null())
                payload["body"] = bodyValue;
            QByteArray().swap(raw);
            payload["partial"] = assemblePartial(events);
            Json masked = Json::array();
            for (const Json& record : events)
                masked.push_back(maskedEvent(record, credentials));
            payload["protocol_events"] = std::move(masked);
            if (errorText)
                payload["error"] = *errorText;
            return payload;
        };
        DiagnosticEvidenceStore& target = store_ ? *store_ : DiagnosticEvidence::store();
        target.recordBuiltFor(QStringLiteral("response"), operation_, meta, std::move(build), sessionId_,
                              QStringLiteral("response_capture_failed"));
    } catch (...) {
        try {
            (store_ ? *store_ : DiagnosticEvidence::store()).omit(QStringLiteral("response_capture_failed"), operation_.id(), sessionId_);
        } catch (...) {
        }
    }
    openBytes -= capturedBytes_;
    capturedBytes_ = 0;
    events_.clear();
    raw_.clear();
    types_.clear();
    undecoded_ = false;
    body = Json();
    error = nullptr;
}

} // namespace tallisk
