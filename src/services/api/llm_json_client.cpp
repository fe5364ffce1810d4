/*
 * Asks a model for one JSON object and returns it parsed, or throws. completeJson() settles
 * temperature and token limit and hands over to the loop for the model's protocol; each loop
 * builds its own client, adds strict format instructions and makes several attempts. All attempts
 * of a call share one CallClock, so retrying never extends the caller's limit. Each answer is
 * searched for an object on a worker, and the first one found ends the call. A cancellation is
 * passed on at once instead of being retried.
 */
#include "services/api/llm_json_client.h"

#include "services/api/edge_function_llm_client.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/i18n/i18n_count.h"
#include "utils/json_limits.h"
#include "utils/network_error.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>

#include <stdexcept>

namespace tallisk {

namespace {

// Keeps quoted model output short inside an error message: a text of 500 characters becomes its
// first 120 and an ellipsis.
QString snippet(const QString& text)
{
    return text.size() <= 120 ? text : text.left(120) + QChar(0x2026);
}

// Valid JSON that is not an object counts as nothing found, so the caller moves on to its next way
// of reading the answer.
std::optional<Json> decodeObject(const QString& text)
{
    auto j = tryParsePeerJson(text.toUtf8());
    if (j && j->is_object())
        return j;
    return std::nullopt;
}

// An answer may be as long as a reply may be: its search and parse run on a worker. A Stop
// meanwhile ends the call as cancelled.
Task<std::optional<Json>> extractJsonOffLoop(QString text, std::shared_ptr<AbortSignal> signal)
{
    // The lambda owns its text, so the worker does not depend on this coroutine's variables.
    auto extracting = onWorker<std::optional<Json>>([text = std::move(text)] { return LlmJsonClient::extractJson(text); });
    std::optional<Json> out = co_await std::move(extracting);
    // The signal is not handed to the worker; it is looked at once the search is over. An object
    // found after a Stop is therefore thrown away.
    if (signal && signal->isAborted())
        throw NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), QString());
    co_return out;
}

// A call without a signal can't be aborted, so null reads as false.
bool aborted(const std::shared_ptr<AbortSignal>& s)
{
    return s && s->isAborted();
}

// One limit for the whole call: each attempt gets what the ones before it left.
class CallClock {
public:
    // Time runs from construction, so the clock is created right before the attempts begin.
    explicit CallClock(int limitMs) : limitMs_(limitMs) { clock_.start(); }

    // The limit of the next attempt (0 for none); TimeoutError once the call's time is spent.
    int nextAttemptMs()
    {
        if (limitMs_ <= 0)
            return 0;
        // With a limit of 60000 and 20000 ms already gone, the next attempt gets 40000. Zero must
        // not be returned at this point, because it would mean no limit at all.
        given_ = limitMs_ - int(clock_.elapsed());
        startedAt_ = clock_.elapsed();
        if (given_ <= 0)
            throw timedOut();
        return given_;
    }

    // An attempt that failed having used its time ran into the limit, whatever it reports:
    // the call then ends as timed out. A coarse timer may fire a little early.
    void checkFailedAttempt() const
    {
        // Compares without division whether 95% of the attempt's time is gone: of 40000 ms given,
        // 38000 or more count as a timeout.
        if (limitMs_ > 0 && (clock_.elapsed() - startedAt_) * 20 >= qint64(given_) * 19)
            throw timedOut();
    }

private:
    TimeoutError timedOut() const
    {
        // Names the limit of the whole call, not the smaller share the last attempt had.
        return TimeoutError(I(QStringLiteral("The AI did not answer within {ms} ms"), {{QStringLiteral("ms"), QString::number(limitMs_)}}));
    }

    int limitMs_;
    int given_ = 0;
    qint64 startedAt_ = 0;
    QElapsedTimer clock_;
};

// The failures of this client are plain errors whose text is shown as it is.
[[noreturn]] void fail(const QString& message)
{
    throw Error(ErrorKind::generic, message, QStringLiteral("llm_json"));
}

// Added to the system text. A model may still add fences or prose, which is why extractJson()
// reads more than bare JSON.
const char* kRarudarudFormat =
    "\n\n# Output format (STRICT)\nYour ENTIRE response MUST be a single valid JSON object. Do NOT wrap it in markdown code fences. "
    "Do NOT include any prose, comments, or trailing text. The first character must be `{` and the last character must be `}`.";
const char* kOpenAiFormat =
    "\n\n# Output format (STRICT)\nReturn ONLY a single valid JSON object. No markdown code fences. No comments. No trailing text. "
    "The response MUST start with `{` and end with `}`.";

} // namespace

LlmJsonClient::LlmJsonClient(AiModel model, QString usageKind, Options options)
    : model_(std::move(model)), chat_(model_.chat()), usageKind_(std::move(usageKind)), options_(options)
{
}

// Tries three readings from strict to loose: the whole text, the first fenced block, then
// everything from the first brace to the last. A reading that yields no object falls through to
// the next.
std::optional<Json> LlmJsonClient::extractJson(const QString& answer)
{
    const QString text = answer.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (auto whole = decodeObject(text))
        return whole;
    // The lazy group stops at the first closing fence, so with several blocks only the first is
    // tried. The json tag is optional.
    static const QRegularExpression fence(QStringLiteral("```(?:json)?\\s*([\\s\\S]*?)\\s*```"), QRegularExpression::MultilineOption);
    if (auto m = fence.match(text); m.hasMatch())
        if (auto fenced = decodeObject(m.captured(1)))
            return fenced;
    const qsizetype first = text.indexOf(u'{');
    const qsizetype last = text.lastIndexOf(u'}');
    // In "Sure: {"a":1} ok" the braces are at 6 and 12, so 7 characters are parsed. The check on
    // last rules out a closing brace that stands before the opening one.
    if (first >= 0 && last > first)
        if (auto span = decodeObject(text.mid(first, last - first + 1)))
            return span;
    return std::nullopt;
}

Task<Json> LlmJsonClient::completeJson(QString systemText, QString userText, Call call)
{
    if (!chat_.isUsable())
        fail(I(QStringLiteral("Set up the assistant model in Settings first")));
    // The call's own value wins, then the client's options, then the default: with neither set the
    // temperature is 0.3, and with only the options at 0.7 it is 0.7.
    const double temperature = call.temperature.value_or(options_.temperature.value_or(0.3));
    const qint64 maxTokens = call.maxTokens.value_or(options_.maxTokens.value_or(2500));
    if (chat_.protocol == AiModelProtocol::rarudarud) {
        auto run = runRarudarud(std::move(systemText), std::move(userText), call, temperature, maxTokens);
        co_return co_await std::move(run);
    }
    auto run = runOpenAi(std::move(systemText), std::move(userText), call, temperature, maxTokens);
    co_return co_await std::move(run);
}

// Sends the same prompt up to retries + 1 times, so retries = 2 means three requests at most.
// Transport errors and unreadable answers both lead to another try; only a cancellation or the
// spent clock ends the loop early.
Task<Json> LlmJsonClient::runRarudarud(QString system, QString user, Call call, double temperature, qint64 maxTokens)
{
    std::shared_ptr<EdgeFunctionLlmClient> proxy;
    // Only a builtin model goes through the edge function; for others proxy stays null.
    if (model_.source == AiModelSource::builtin)
        proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("x-api-key"), model_.rowId(), std::nullopt, options_.backend, options_.timings);
    RarudarudChatClient client(chat_, std::make_shared<LlmHttpClient>(), proxy, std::nullopt, std::nullopt, options_.timings);
    // Closes the connections on each way out, be it a return, an exception or the coroutine being
    // destroyed. Declared after client and proxy, it runs while both still exist.
    struct Closer {
        RarudarudChatClient& c;
        std::shared_ptr<EdgeFunctionLlmClient> p;
        ~Closer()
        {
            c.close();
            if (p)
                p->close();
        }
    } closer{client, proxy};
    RarudarudPack pack;
    pack.system = system.trimmed() + QString::fromUtf8(kRarudarudFormat);
    pack.messages = Json::array({Json{{"role", "user"}, {"content", user}}});
    QString lastFailure;
    CallClock clock(call.timeoutMs);
    for (int attempt = 0; attempt <= call.retries; ++attempt) {
        RarudarudChatClient::CallArgs args;
        args.cost = call.cost;
        args.maxTokens = maxTokens;
        args.temperature = temperature;
        // Outside the try block, so the TimeoutError of a spent clock leaves the call instead of
        // counting as one more failed attempt.
        args.timeoutMs = clock.nextAttemptMs();
        args.signal = call.signal;
        args.sessionId = options_.sessionId;
        args.usageKind = usageKind_;
        std::exception_ptr failure;
        std::optional<Json> object;
        try {
            auto request = client.chatCompletion(pack, args);
            LlmResponse response = co_await std::move(request);
            auto extracting = extractJsonOffLoop(response.content, call.signal);
            object = co_await std::move(extracting);
        } catch (...) {
            // This also catches the cancellation that extractJsonOffLoop() throws; the check below
            // passes it on.
            failure = std::current_exception();
        }
        if (object)
            co_return *object;
        if (failure) {
            // Checked before the clock, so a Stop late in an attempt is reported as cancelled and
            // not as a timeout.
            if (aborted(call.signal) || isCancellation(failure))
                std::rethrow_exception(failure);
            clock.checkFailedAttempt();
            lastFailure = errorText(failure);
        } else {
            // The model answered, but no object was found in it. Only the latest reason is kept
            // for the final message.
            lastFailure = I(QStringLiteral("The Rarudarud response could not be read as JSON"));
        }
    }
    fail(I(QStringLiteral("The AI's answer could not be read as JSON, even after retrying: {error}"), {{QStringLiteral("error"), lastFailure}}));
}

// Makes at most three attempts that differ: the first asks for the json_object response format,
// the second leaves it out, and the third also adds a plain reminder to the user text. The count
// is fixed here and does not come from call.retries.
Task<Json> LlmJsonClient::runOpenAi(QString system, QString user, Call call, double temperature, qint64 maxTokens)
{
    std::shared_ptr<EdgeFunctionLlmClient> proxy;
    if (model_.source == AiModelSource::builtin)
        proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), model_.rowId(), std::nullopt, options_.backend, options_.timings);
    OpenAiClient client(LlmProviderConfig{chat_.baseUrl, chat_.apiKey, chat_.model, temperature, maxTokens, {}}, chat_, std::make_shared<LlmHttpClient>(),
                        proxy, options_.timings);
    struct Closer {
        OpenAiClient& c;
        std::shared_ptr<EdgeFunctionLlmClient> p;
        ~Closer()
        {
            c.close();
            if (p)
                p->close();
        }
    } closer{client, proxy};
    const QString systemText = system + QString::fromUtf8(kOpenAiFormat);
    auto messages = [&](const QString& u) {
        return Json::array({Json{{"role", "system"}, {"content", systemText}}, Json{{"role", "user"}, {"content", u}}});
    };
    std::optional<QString> lastFailure;
    std::optional<QString> lastContent;
    CallClock clock(call.timeoutMs);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        OpenAiClient::CallArgs args;
        args.cost = call.cost;
        args.timeoutMs = clock.nextAttemptMs();
        args.signal = call.signal;
        args.sessionId = options_.sessionId;
        args.usageKind = usageKind_;
        if (attempt == 1)
            args.responseFormat = QStringLiteral("json_object");
        // The added sentence asks, in Chinese, for the JSON object directly, with no markdown or
        // explanation.
        const QString u = attempt == 3 ? user + QStringLiteral("\n\n请直接返回 JSON 对象，不要加任何 markdown 或解释文字。") : user;
        std::exception_ptr failure;
        std::optional<LlmResponse> response;
        try {
            auto request = client.chatCompletionRaw(messages(u), args);
            response = co_await std::move(request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A cancelled attempt may have used most of its time too; it must not be turned into a
            // timeout.
            if (!aborted(call.signal) && !isCancellation(failure))
                clock.checkFailedAttempt();
            if (attempt == 1) {
                try {
                    // Rethrown only to look at its type. A 401 leaves the whole call from here
                    // unchanged, while a 400 goes on to the second attempt without the format.
                    // Errors of other types are dealt with below.
                    std::rethrow_exception(failure);
                } catch (const LlmHttpException& e) {
                    // Only a refusal of the response format earns another try.
                    if (e.statusCode() != 400 && e.statusCode() != 422)
                        throw;
                } catch (...) {
                }
            }
            if (aborted(call.signal) || isCancellation(failure))
                std::rethrow_exception(failure);
            lastFailure = errorText(failure);
            continue;
        }
        lastContent = response->content;
        // Outside the try block, so a Stop during the search ends the call directly.
        auto extracting = extractJsonOffLoop(response->content, call.signal);
        if (auto object = co_await std::move(extracting))
            co_return *object;
        // Reached only when no object could be read, so a cut answer that still holds a complete
        // one is accepted. Otherwise the call ends here, as the next attempt would have the same
        // maxTokens.
        if (response->finishReason == QLatin1String("length")) {
            if (attempt < 3)
                fail(ICount(response->content.size(),
                            QStringLiteral("The AI's output was cut off at the length limit (finish_reason=length): it returned 1 character, "
                                           "and the JSON is incomplete. Raise maxTokens or have the model answer more briefly."),
                            QStringLiteral("The AI's output was cut off at the length limit (finish_reason=length): it returned {count} "
                                           "characters, and the JSON is incomplete. Raise maxTokens or have the model answer more briefly.")) +
                     QStringLiteral(" · head=") + snippet(response->content));
            fail(I(QStringLiteral("The AI's output was cut off at the length limit (finish_reason=length). Raise maxTokens or have the model "
                                  "answer more briefly.")) +
                 QStringLiteral(" · head=") + snippet(response->content));
        }
    }
    QString message = I(QStringLiteral("The AI's answer could not be read as JSON, even after retrying"));
    // The two parts may come from different attempts: a first request that was refused and a later
    // answer that was prose are both reported.
    if (lastFailure)
        message += QStringLiteral(" · lastError=") + *lastFailure;
    if (lastContent)
        message += QStringLiteral(" · lastContent=") + snippet(*lastContent);
    fail(message);
}

} // namespace tallisk
