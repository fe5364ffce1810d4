#include "services/api/llm_stream_parsers.h"

#include "services/api/llm_errors.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>

namespace tallisk {

// Payloads are decoded with Qt's JSON reader: it is several times faster than the general
// JSON type on these many small objects, and only a few values are taken from each.
namespace {
QByteArrayView trimmedAfter(QByteArrayView line, qsizetype prefix)
{
    return line.sliced(prefix).trimmed();
}

std::optional<QString> optString(const QJsonObject& obj, QLatin1StringView key)
{
    const QJsonValue v = obj.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

qint64 indexOf(const QJsonObject& obj)
{
    const QJsonValue v = obj.value(QLatin1StringView("index"));
    return v.isDouble() ? qint64(v.toDouble()) : 0;
}

// An object, or an empty document when the payload is anything else.
bool decodeObject(QByteArrayView payload, QJsonObject& out)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(payload.data(), payload.size()), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

QString qtErrorMessage(const QJsonValue& error)
{
    if (error.isObject()) {
        const QJsonValue m = error.toObject().value(QLatin1StringView("message"));
        if (m.isString())
            return m.toString();
    }
    if (error.isString())
        return error.toString();
    return toJsonText(jsonFromQt(error));
}

constexpr QLatin1StringView k(const char* s)
{
    return QLatin1StringView(s);
}
} // namespace

Json jsonFromQt(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return nullptr;
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (std::trunc(d) == d && std::abs(d) < 9007199254740992.0)
            return qint64(d);
        return d;
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        Json a = Json::array();
        for (const QJsonValue& v : value.toArray())
            a.push_back(jsonFromQt(v));
        return a;
    }
    case QJsonValue::Object: {
        Json o = Json::object();
        const QJsonObject obj = value.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            o[it.key().toStdString()] = jsonFromQt(it.value());
        return o;
    }
    }
    return nullptr;
}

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

bool RarudarudStreamParser::isTerminal(QByteArrayView line)
{
    return line.startsWith("event:") && trimmedAfter(line, 6) == "message_stop";
}

void RarudarudStreamParser::feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out)
{
    if (line.isEmpty())
        return;
    if (line.startsWith("event:")) {
        event_ = QString::fromUtf8(trimmedAfter(line, 6));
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
    QJsonObject data;
    if (!decodeObject(payload, data)) {
        if (observer_)
            observer_->unparseable(payload);
        return;
    }
    if (observer_)
        observer_->payload(hasEvent_ ? event_ : QString(), payload);
    if (!hasEvent_)
        return;
    if (event_ == k("content_block_delta")) {
        const QJsonValue delta = data.value(k("delta"));
        auto block = blocks_.find(indexOf(data));
        if (!delta.isObject() || block == blocks_.end())
            return;
        const QJsonObject d = delta.toObject();
        const QString type = d.value(k("type")).toString();
        if (type == k("text_delta")) {
            const QString piece = d.value(k("text")).toString();
            if (!piece.isEmpty()) {
                block->text += piece;
                out.emplace_back(LlmTextDelta{piece});
            }
        } else if (type == k("thinking_delta")) {
            const QString piece = d.value(k("thinking")).toString();
            if (!piece.isEmpty()) {
                block->thinking += piece;
                out.emplace_back(LlmReasoningDelta{piece});
            }
        } else if (type == k("input_json_delta")) {
            block->inputJson += d.value(k("partial_json")).toString();
        }
        return;
    }
    if (event_ == k("message_start")) {
        const QJsonValue message = data.value(k("message"));
        if (message.isObject()) {
            const QJsonValue usage = message.toObject().value(k("usage"));
            if (usage.isObject())
                usage_ = jsonFromQt(usage);
        }
    } else if (event_ == k("content_block_start")) {
        const QJsonValue content = data.value(k("content_block"));
        if (!content.isObject())
            return;
        const QJsonObject c = content.toObject();
        Block b;
        b.type = optString(c, k("type")).value_or(QStringLiteral("text"));
        b.id = optString(c, k("id"));
        b.name = optString(c, k("name"));
        blocks_.insert(indexOf(data), b);
    } else if (event_ == k("content_block_stop")) {
        auto block = blocks_.find(indexOf(data));
        if (block != blocks_.end() && block->type == k("tool_use") && block->id && block->name)
            out.emplace_back(LlmToolCallReady{ToolCall{*block->id, *block->name, block->inputJson.isEmpty() ? QStringLiteral("{}") : block->inputJson}});
    } else if (event_ == k("message_delta")) {
        const QJsonValue delta = data.value(k("delta"));
        if (delta.isObject())
            if (auto reason = optString(delta.toObject(), k("stop_reason")))
                stopReason_ = *reason;
        const QJsonValue usage = data.value(k("usage"));
        if (usage.isObject()) {
            if (!usage_)
                usage_ = Json::object();
            const Json add = jsonFromQt(usage);
            for (auto it = add.begin(); it != add.end(); ++it)
                (*usage_)[it.key()] = it.value();
        }
    } else if (event_ == k("error")) {
        if (observer_)
            observer_->inBandError(QString::fromUtf8(payload));
        throw LlmHttpException(200, data.contains(k("error")) ? qtErrorMessage(data.value(k("error"))) : QStringLiteral("null"));
    }
}

LlmStreamDone RarudarudStreamParser::finish() const
{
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
        } else if (b.type == k("tool_use") && b.id && b.name) {
            Json input = b.inputJson.isEmpty() ? Json() : Json::parse(b.inputJson.toStdString(), nullptr, false);
            if (!input.is_object())
                input = Json::object();
            content.push_back(Json{{"type", "tool_use"}, {"id", *b.id}, {"name", *b.name}, {"input", input}});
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
    if (complete_ || !line.startsWith("data:"))
        return;
    const QByteArrayView payload = trimmedAfter(line, 5);
    if (payload == "[DONE]") {
        complete_ = true;
        if (observer_)
            observer_->terminalMarker();
        return;
    }
    QJsonObject data;
    if (!decodeObject(payload, data)) {
        if (observer_)
            observer_->unparseable(payload);
        return;
    }
    if (observer_)
        observer_->payload(QString(), payload);
    if (data.contains(k("error"))) {
        if (!protocolError_)
            errorMessage_ = qtErrorMessage(data.value(k("error")));
        protocolError_ = true;
        if (observer_)
            observer_->inBandError(QString::fromUtf8(payload));
        // The provider gave up mid-reply: what came so far is no answer.
        throw LlmHttpException(200, errorMessage_);
    }
    if (const QJsonValue usage = data.value(k("usage")); usage.isObject())
        usage_ = jsonFromQt(usage);
    const QJsonValue choices = data.value(k("choices"));
    if (!choices.isArray())
        return;
    const QJsonArray list = choices.toArray();
    if (list.isEmpty() || !list.first().isObject())
        return;
    const QJsonObject first = list.first().toObject();
    if (auto reason = optString(first, k("finish_reason")))
        finishReason_ = *reason;
    const QJsonValue deltaValue = first.value(k("delta"));
    if (!deltaValue.isObject())
        return;
    const QJsonObject delta = deltaValue.toObject();
    if (auto content = optString(delta, k("content")); content && !content->isEmpty()) {
        answer_ += *content;
        out.emplace_back(LlmTextDelta{*content});
    }
    if (auto reasoning = optString(delta, k("reasoning_content")); reasoning && !reasoning->isEmpty()) {
        reasoning_ += *reasoning;
        out.emplace_back(LlmReasoningDelta{*reasoning});
    }
    const QJsonValue calls = delta.value(k("tool_calls"));
    if (!calls.isArray())
        return;
    for (const QJsonValue& cv : calls.toArray()) {
        if (!cv.isObject())
            continue;
        const QJsonObject c = cv.toObject();
        Partial& p = calls_[indexOf(c)];
        if (auto id = optString(c, k("id")))
            p.id = *id;
        const QJsonValue fn = c.value(k("function"));
        if (fn.isObject()) {
            const QJsonObject f = fn.toObject();
            if (auto name = optString(f, k("name")))
                p.name = *name;
            if (auto args = optString(f, k("arguments")))
                p.arguments += *args;
        }
    }
}

std::vector<ToolCall> OpenAiStreamParser::toolCalls() const
{
    std::vector<ToolCall> out;
    for (auto it = calls_.begin(); it != calls_.end(); ++it)
        if (it->id && it->name)
            out.push_back(ToolCall{*it->id, *it->name, it->arguments.isEmpty() ? QStringLiteral("{}") : it->arguments});
    return out;
}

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
