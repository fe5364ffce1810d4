#include "services/api/llm_stream_parsers.h"

#include "services/api/llm_errors.h"

namespace tallisk {

namespace {
QByteArrayView trimmedAfter(QByteArrayView line, qsizetype prefix)
{
    return line.sliced(prefix).trimmed();
}

QString text(const Json& v)
{
    return QString::fromUtf8(v.get_ref<const std::string&>().data(), qsizetype(v.get_ref<const std::string&>().size()));
}

std::optional<QString> optString(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return text(*it);
}

qint64 indexOf(const Json& obj)
{
    auto it = obj.find("index");
    if (it == obj.end() || !it->is_number())
        return 0;
    return it->get<qint64>();
}

Json decodeObject(QByteArrayView payload)
{
    Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
    return j.is_object() ? j : Json();
}
} // namespace

QString inBandErrorMessage(const Json& error)
{
    if (error.is_object()) {
        if (auto m = optString(error, "message"))
            return *m;
    }
    if (error.is_string())
        return text(error);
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
        if (event_ == QLatin1String("message_stop")) {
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
    Json data = decodeObject(payload);
    if (data.is_null()) {
        if (observer_)
            observer_->unparseable(payload);
        return;
    }
    if (observer_)
        observer_->payload(hasEvent_ ? event_ : QString(), data);
    if (!hasEvent_)
        return;
    if (event_ == QLatin1String("content_block_delta")) {
        auto delta = data.find("delta");
        const qint64 index = indexOf(data);
        auto block = blocks_.find(index);
        if (delta == data.end() || !delta->is_object() || block == blocks_.end())
            return;
        const auto type = optString(*delta, "type");
        if (!type)
            return;
        if (*type == QLatin1String("text_delta")) {
            const QString piece = optString(*delta, "text").value_or(QString());
            if (!piece.isEmpty()) {
                block->text += piece;
                out.emplace_back(LlmTextDelta{piece});
            }
        } else if (*type == QLatin1String("thinking_delta")) {
            const QString piece = optString(*delta, "thinking").value_or(QString());
            if (!piece.isEmpty()) {
                block->thinking += piece;
                out.emplace_back(LlmReasoningDelta{piece});
            }
        } else if (*type == QLatin1String("input_json_delta")) {
            block->inputJson += optString(*delta, "partial_json").value_or(QString());
        }
        return;
    }
    if (event_ == QLatin1String("message_start")) {
        auto message = data.find("message");
        if (message != data.end() && message->is_object()) {
            auto usage = message->find("usage");
            if (usage != message->end() && usage->is_object())
                usage_ = *usage;
        }
    } else if (event_ == QLatin1String("content_block_start")) {
        auto content = data.find("content_block");
        if (content == data.end() || !content->is_object())
            return;
        Block b;
        b.type = optString(*content, "type").value_or(QStringLiteral("text"));
        b.id = optString(*content, "id");
        b.name = optString(*content, "name");
        blocks_.insert(indexOf(data), b);
    } else if (event_ == QLatin1String("content_block_stop")) {
        auto block = blocks_.find(indexOf(data));
        if (block != blocks_.end() && block->type == QLatin1String("tool_use") && block->id && block->name)
            out.emplace_back(LlmToolCallReady{ToolCall{*block->id, *block->name, block->inputJson.isEmpty() ? QStringLiteral("{}") : block->inputJson}});
    } else if (event_ == QLatin1String("message_delta")) {
        auto delta = data.find("delta");
        if (delta != data.end() && delta->is_object())
            if (auto reason = optString(*delta, "stop_reason"))
                stopReason_ = *reason;
        auto usage = data.find("usage");
        if (usage != data.end() && usage->is_object()) {
            if (!usage_)
                usage_ = Json::object();
            for (auto it = usage->begin(); it != usage->end(); ++it)
                (*usage_)[it.key()] = it.value();
        }
    } else if (event_ == QLatin1String("error")) {
        if (observer_)
            observer_->inBandError(QString::fromUtf8(payload));
        auto error = data.find("error");
        throw LlmHttpException(200, error == data.end() ? QStringLiteral("null") : inBandErrorMessage(*error));
    }
}

LlmStreamDone RarudarudStreamParser::finish() const
{
    QString reason = stopReason_;
    if (reason == QLatin1String("tool_use"))
        reason = QStringLiteral("tool_calls");
    else if (reason == QLatin1String("end_turn"))
        reason = QStringLiteral("stop");
    Json content = Json::array();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        const Block& b = it.value();
        if (b.type == QLatin1String("text")) {
            content.push_back(Json{{"type", "text"}, {"text", b.text}});
        } else if (b.type == QLatin1String("thinking")) {
            content.push_back(Json{{"type", "thinking"}, {"thinking", b.thinking}});
        } else if (b.type == QLatin1String("tool_use") && b.id && b.name) {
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
    Json data = decodeObject(payload);
    if (data.is_null()) {
        if (observer_)
            observer_->unparseable(payload);
        return;
    }
    if (observer_)
        observer_->payload(QString(), data);
    if (auto error = data.find("error"); error != data.end()) {
        if (!protocolError_)
            errorMessage_ = inBandErrorMessage(*error);
        protocolError_ = true;
        if (observer_)
            observer_->inBandError(QString::fromUtf8(payload));
        // The provider gave up mid-reply: what came so far is no answer.
        throw LlmHttpException(200, errorMessage_);
    }
    if (auto usage = data.find("usage"); usage != data.end() && usage->is_object())
        usage_ = *usage;
    auto choices = data.find("choices");
    if (choices == data.end() || !choices->is_array() || choices->empty())
        return;
    const Json& first = choices->front();
    if (!first.is_object())
        return;
    if (auto reason = optString(first, "finish_reason"))
        finishReason_ = *reason;
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object())
        return;
    if (auto content = optString(*delta, "content"); content && !content->isEmpty()) {
        answer_ += *content;
        out.emplace_back(LlmTextDelta{*content});
    }
    if (auto reasoning = optString(*delta, "reasoning_content"); reasoning && !reasoning->isEmpty()) {
        reasoning_ += *reasoning;
        out.emplace_back(LlmReasoningDelta{*reasoning});
    }
    auto calls = delta->find("tool_calls");
    if (calls == delta->end() || !calls->is_array())
        return;
    for (const Json& c : *calls) {
        if (!c.is_object())
            continue;
        Partial& p = calls_[indexOf(c)];
        if (auto id = optString(c, "id"))
            p.id = *id;
        auto fn = c.find("function");
        if (fn != c.end() && fn->is_object()) {
            if (auto name = optString(*fn, "name"))
                p.name = *name;
            if (auto args = optString(*fn, "arguments"))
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
