/*
 * Produces a title of at most ten code points from a conversation's first exchange. generate
 * passes its texts to generateTitle, which keeps a fallback built from the user's words and then
 * asks the models through askModel. The OpenAI call goes first; the vendor call follows when the
 * first is absent, fails or cleans down to nothing. Both run under limitedCall, which joins the
 * time limit with the caller's stop signal. An empty title at the end selects the fallback.
 */
#include "services/dodedov_chat/conversation_titler.h"

#include "utils/async/timeout.h"
#include "utils/js_regexp.h"

#include <QtCore/QSet>

namespace tallisk {

namespace {

// A surrogate pair advances i by two UTF-16 units but counts once, so the cut never splits a
// character such as an emoji. A lone surrogate counts as one, and text shorter than n comes back
// whole.
QString firstCodePoints(const QString& s, int n)
{
    qsizetype i = 0;
    for (int count = 0; i < s.size() && count < n; ++count)
        i += (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ? 2 : 1;
    return s.left(i);
}

QList<char32_t> codePoints(const QString& s)
{
    QList<char32_t> out;
    for (char32_t c : s.toUcs4())
        out.push_back(c);
    return out;
}

// The range is not checked here: callers keep from + count within cps.size().
QString fromCodePoints(const QList<char32_t>& cps, qsizetype from, qsizetype count)
{
    return QString::fromUcs4(cps.constData() + from, count);
}

// One call, ended by its time limit or by stop, whichever comes first.
template <typename Call>
Task<std::optional<QString>> limitedCall(Call call, AbortSignal stop)
{
    AbortListenerId listener = 0;
    // withTimeout hands in the signal of its time limit. Copies of a signal share their state, so
    // aborting both from the listener on stop ends the same call that the limit would end.
    auto step = [&](const AbortSignal& timed) {
        AbortSignal both = timed;
        listener = stop.addAbortListener([both]() mutable { both.abort(); });
        return call(both);
    };
    // The exception is held, not left to fly, so that the listener comes off stop on the failing
    // path too; askModel may use the same stop for a second call.
    std::exception_ptr failure;
    std::optional<QString> reply;
    try {
        reply = co_await withTimeout(step, ConversationTitler::kCallTimeoutMs);
    } catch (...) {
        failure = std::current_exception();
    }
    stop.removeAbortListener(listener);
    if (failure)
        std::rethrow_exception(failure);
    co_return reply;
}

Task<QString> askModel(TitleModelClients clients, QString userPrompt, QString conversationId, AbortSignal stop)
{
    if (clients.openAiCompletion) {
        try {
            Json messages = Json::array({Json{{"role", "system"}, {"content", ConversationTitler::systemPrompt()}},
                                         Json{{"role", "user"}, {"content", userPrompt}}});
            auto call = [&](AbortSignal signal) { return clients.openAiCompletion(messages, conversationId, signal); };
            std::optional<QString> reply = co_await limitedCall(call, stop);
            const QString title = reply ? ConversationTitler::cleanReply(*reply) : QString();
            // A reply such as "。。" cleans down to nothing and counts as no answer, so control goes
            // on to the vendor.
            if (!title.isEmpty())
                co_return title;
        } catch (const CancelledError&) {
            // Cancellation is passed on instead of being counted as a failed model, so the vendor
            // is not asked after it.
            throw;
        } catch (...) {
        }
    }
    // The first call may have ended because of stop; checking again avoids starting a second
    // request for a conversation that is going.
    if (clients.vendorCompletion && !stop.isAborted()) {
        try {
            RarudarudPack pack;
            pack.system = ConversationTitler::systemPrompt();
            pack.messages = Json::array({Json{{"role", "user"}, {"content", userPrompt}}});
            auto call = [&](AbortSignal signal) { return clients.vendorCompletion(pack, conversationId, signal); };
            std::optional<QString> reply = co_await limitedCall(call, stop);
            if (reply)
                co_return ConversationTitler::cleanReply(*reply);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
        }
    }
    co_return QString();
}

Task<std::optional<QString>> generateTitle(TitleClientsSource source, QString userText, QString assistantText,
                                           QString conversationId, AbortSignal stop)
{
    const std::optional<QString> fallback = ConversationTitler::fallbackTitle(userText);
    TitleModelClients clients;
    try {
        if (source)
            clients = source();
    } catch (...) {
        // With both functions empty, askModel skips both calls and the fallback decides.
        clients = {};
    }
    const QString title = co_await askModel(std::move(clients), ConversationTitler::userPrompt(userText, assistantText), conversationId, stop);
    if (!title.isEmpty())
        co_return title;
    co_return fallback;
}

} // namespace

ConversationTitler::ConversationTitler(TitleClientsSource clients) : clients_(std::move(clients)) {}

Task<std::optional<QString>> ConversationTitler::generate(QString userText, QString assistantText, QString conversationId, AbortSignal stop) const
{
    // generate is no coroutine itself: clients_ is copied into generateTitle's parameter, so the
    // task may outlive the titler, even a temporary one.
    return generateTitle(clients_, std::move(userText), std::move(assistantText), std::move(conversationId), std::move(stop));
}

const QString& ConversationTitler::systemPrompt()
{
    static const QString kPrompt = QString::fromUtf8(
        "你是一个给对话自动起标题的助手。严格按要求输出：\n"
        "• 只输出标题文字本身，不要引号、不要标点、不要\"标题：\"前缀、不要多余解释。\n"
        "• 必须是简体中文，≤10 个字。\n"
        "• 概括用户意图 + 相关的植物/果树或场景，例如：\"柿子施肥建议\"、\"柠檬黄叶诊断\"。\n"
        "• 标题要能让用户一眼认出这次对话在聊什么。");
    return kPrompt;
}

// The cuts at 200 and 300 code points bound the request however long the exchange was.
QString ConversationTitler::userPrompt(const QString& userText, const QString& assistantText)
{
    return QString::fromUtf8("用户刚刚说：\n") + firstCodePoints(userText, 200) + QString::fromUtf8("\n\n助手回复：\n") +
           firstCodePoints(assistantText, 300) + QString::fromUtf8("\n\n请给这段对话起一个标题（≤10字）。");
}

QString ConversationTitler::cleanReply(const QString& reply)
{
    static const JsRegExp kLabel = JsRegExp::compile(QString::fromUtf8("^\\s*(标题|title)\\s*[:：]\\s*"), QStringLiteral("i"));
    static const JsRegExp kTrailing = JsRegExp::compile(QString::fromUtf8("[。、，,.!?！？；;：:]+$"));
    static const QSet<char32_t> kOpening = {0x22, 0x27, 0x60, 0x300C, 0x300E, 0x300A, 0x3008, 0x3010, 0x2018, 0x201C};
    static const QSet<char32_t> kClosing = {0x22, 0x27, 0x60, 0x300D, 0x300F, 0x300B, 0x3009, 0x3011, 0x2019, 0x201D};
    QString text = kLabel.replace(reply.trimmed(), QString());
    // Each round peels one pair, so nested quotes fall layer by layer. Opening and closing marks
    // are looked up separately and need not match. For “” the two code points leave a count of 0
    // and the text becomes empty.
    for (;;) {
        const QList<char32_t> cps = codePoints(text);
        if (cps.size() < 2 || !kOpening.contains(cps.first()) || !kClosing.contains(cps.last()))
            break;
        text = fromCodePoints(cps, 1, cps.size() - 2).trimmed();
    }
    // This runs after the quotes are peeled, so a mark inside them goes too. A mark outside them
    // has already stopped the loop, and then the quotes stay.
    text = kTrailing.replace(text, QString()).trimmed();
    return firstCodePoints(text, kMaxTitleCodePoints);
}

std::optional<QString> ConversationTitler::fallbackTitle(const QString& userText)
{
    static const QSet<char32_t> kDropped = {
        // whitespace
        0x20, 0x09, 0x0A, 0x0D, 0x3000,
        // punctuation
        0x2E, 0x2C, 0x21, 0x3F, 0x3B, 0x3A, 0x22, 0x27, 0x60, 0x2D, 0x5F, 0x7E, 0x3002, 0xFF0C, 0x3001, 0xFF01, 0xFF1F, 0xFF1B,
        0xFF1A, 0x201C, 0x201D, 0x2018, 0x2019, 0xFF08, 0xFF09, 0x28, 0x29, 0x300C, 0x300D, 0x300E, 0x300F, 0x300A, 0x300B,
        0x3010, 0x3011};
    QList<char32_t> kept;
    for (char32_t c : userText.trimmed().toUcs4())
        if (!kDropped.contains(c))
            kept.push_back(c);
    if (kept.isEmpty())
        return std::nullopt;
    return fromCodePoints(kept, 0, std::min<qsizetype>(kept.size(), kMaxTitleCodePoints));
}

} // namespace tallisk
