/*
 * Decides whether to ask an agent for the user's likely next message, runs that request, and
 * delivers the answer if it passes a text filter. runPromptSuggestion first goes through its
 * refusal reasons in a fixed order, then puts its abort signal into a process-wide slot and awaits
 * the runner. abortPromptSuggestion empties that slot and aborts what was in it, so a caller can
 * stop a run it holds no handle to. The slot has no lock, so start, abort and completion must stay
 * on one thread.
 */
#include "services/prompt_suggestion/prompt_suggestion.h"

#include "utils/async/abort_signal.h"
#include "utils/js_regexp.h"

#include <QtCore/QRegularExpression>

#include <cstdlib>
#include <typeinfo>
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace tallisk {

namespace {

// Compared with input, cache creation and output tokens added up; cache reads are left out. A sum
// of exactly 10000 still passes.
constexpr qint64 kColdCacheTokens = 10000;

// The one request that runs now, process-wide.
std::shared_ptr<AbortSignal>& currentSignal()
{
    static std::shared_ptr<AbortSignal> signal;
    return signal;
}

bool startsWithAny(const QString& s, std::initializer_list<const char*> prefixes)
{
    for (const char* p : prefixes)
        if (s.startsWith(QLatin1String(p)))
            return true;
    return false;
}

bool containsAny(const QString& s, std::initializer_list<const char*> needles)
{
    for (const char* n : needles)
        if (s.contains(QLatin1String(n)))
            return true;
    return false;
}

// Counts code points, not UTF-16 units, in the ranges for Han with Extension A, kana and Hangul
// syllables.
int cjkCount(const QString& s)
{
    int n = 0;
    for (const char32_t c : s.toUcs4())
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF))
            ++n;
    return n;
}

// An invalid pattern counts as no match, so a mistyped one would switch its rule off without an
// error.
bool matches(const char* pattern, const QString& s, const char* flags = "")
{
    JsRegExp re = JsRegExp::compile(QString::fromLatin1(pattern), QString::fromLatin1(flags));
    return re.isValid() && re.test(s);
}

// typeid on a reference to a polymorphic object gives the dynamic type, so the derived class is
// named although the catch is by std::exception.
QString errorTypeName(const std::exception& e)
{
#if defined(__GNUG__)
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString out = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
    // The demangler returns memory from malloc, and free accepts the null it gives on failure.
    std::free(name);
#else
    QString out = QString::fromLatin1(typeid(e).name()).section(QLatin1Char(' '), -1);
#endif
    return out.section(QStringLiteral("::"), -1); // "tallisk::LlmHttpException" -> "LlmHttpException"
}

} // namespace

// A missing argument keeps the current value: copyWith(5) changes shownAt and keeps acceptedAt.
// promptId is set to user_intent, not copied from this object.
PromptSuggestion PromptSuggestion::copyWith(std::optional<qint64> shown, std::optional<qint64> accepted) const
{
    PromptSuggestion p{text, QStringLiteral("user_intent"), shown.value_or(shownAt), accepted.value_or(acceptedAt)};
    return p;
}

// The first rule that hits rejects the text. Phrase rules read the lowercase copy; the length,
// bracket, label and sentence rules read the original.
bool shouldFilterSuggestion(const QString& s)
{
    const QString lower = s.toLower();
    // A run of whitespace is one separator, so blank text has 0 words and falls to the one-word
    // rule below.
    const qsizetype words = s.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size();

    if (lower == QLatin1String("done"))
        return true;
    // "silence is" and "stay silent" are found anywhere in the text, but the bare word silence
    // counts only with nothing except punctuation or spaces around it.
    if (lower == QLatin1String("nothing found") || lower == QLatin1String("nothing found.")
        || startsWithAny(lower, {"nothing to suggest", "no suggestion"}) || matches(R"(\bsilence is\b|\bstay(s|ing)? silent\b)", lower)
        || matches(R"(^\W*silence\W*$)", lower))
        return true;
    if (matches(R"(^\(.*\)$)", s) || matches(R"(^\[.*\]$)", s))
        return true;
    if (startsWithAny(lower, {"api error:", "prompt is too long", "request timed out", "invalid api key", "image was too large"}))
        return true;
    // One word, a colon and whitespace at the start read as a label. "a:b c" passes this rule, as
    // no space follows the colon.
    if (matches(R"(^\w+:\s)", s))
        return true;
    static const QStringList kSingleWords{"yes",  "yeah", "yep",   "yea",      "yup",   "sure", "ok",   "okay", "push",
                                          "commit", "deploy", "stop", "continue", "check", "exit", "quit", "no"};
    // A single word passes as a slash command, as a listed word, or with two or more CJK
    // characters, since such text has no spaces to count: 提交 is one word but two characters.
    if (words < 2 && !s.startsWith(QLatin1Char('/')) && !kSingleWords.contains(lower) && cjkCount(s) < 2)
        return true;
    if (words > 12)
        return true;
    // Counts UTF-16 units: 99 pass, 100 do not.
    if (s.size() >= 100)
        return true;
    // The capital is what marks a second sentence: "fix it. then deploy" passes this rule.
    if (matches(R"([.!?]\s+[A-Z])", s))
        return true;
    if (s.contains(QLatin1Char('\n')) || s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('*')))
        return true;
    // Matched anywhere, even inside a longer word: "greater" contains "great".
    if (containsAny(lower, {"thanks", "thank you", "looks good", "sounds good", "that works", "that worked", "that's all", "nice", "great",
                            "perfect", "makes sense", "awesome", "excellent"}))
        return true;
    // Matched at the start only. The comma in "sure," matters, because a bare "sure" is one of the
    // allowed single words.
    if (startsWithAny(lower, {"let me", "i'll", "i've", "i'm", "i can", "i would", "i think", "i notice", "here's", "here is", "here are",
                              "that's", "this is", "this will", "you can", "you should", "you could", "sure,", "of course",
                              "certainly"}))
        return true;
    return false;
}

void abortPromptSuggestion()
{
    // The slot is emptied before abort runs, so code woken by the abort already sees no current
    // request, and a second call does nothing.
    if (std::shared_ptr<AbortSignal> signal = std::exchange(currentSignal(), nullptr))
        signal->abort();
}

Task<std::optional<QString>> runPromptSuggestion(PromptSuggestionRequest r)
{
    int assistants = 0;
    for (const MessagePtr& m : r.history)
        assistants += messageAs<AssistantMessage>(m) ? 1 : 0;
    // The order of these checks decides which reason is reported when several apply.
    if (assistants < 2)
        co_return QStringLiteral("early_conversation");
    if (r.lastResponseWasError)
        co_return QStringLiteral("last_response_error");
    // A large uncached prompt would be sent again for a guess.
    if (r.lastUsage && r.lastUsage->inputTokens + r.lastUsage->cacheCreationInputTokens + r.lastUsage->outputTokens > kColdCacheTokens)
        co_return QStringLiteral("cache_cold");
    if (!r.enabled)
        co_return QStringLiteral("disabled");
    if (r.pendingPermission)
        co_return QStringLiteral("pending_permission");
    if (r.elicitationActive)
        co_return QStringLiteral("elicitation_active");
    if (r.planMode)
        co_return QStringLiteral("plan_mode");
    // Calling an empty std::function would throw, so this ends before a signal is published.
    if (!r.runner)
        co_return QStringLiteral("no_suggestion");

    // From here on abortPromptSuggestion can reach this run. The local pointer keeps the signal
    // alive after an abort has emptied the slot.
    auto signal = std::make_shared<AbortSignal>();
    currentSignal() = signal;
    std::optional<QString> text;
    std::optional<QString> failure;
    // The runner can throw when called or while awaited, and both end in the same catch. The
    // reason is only stored, because the abort check has to come first.
    try {
        Task<std::optional<QString>> running = r.runner(r.history, signal);
        text = co_await std::move(running);
    } catch (const std::exception& e) {
        failure = QStringLiteral("error(") + errorTypeName(e) + QLatin1Char(')');
    }
    // While this run was suspended, an abort may have emptied the slot or a later run may have put
    // its own signal there, which must stay.
    if (currentSignal() == signal)
        currentSignal().reset();
    // An abort outranks both an error and a finished text, so a late answer is never delivered.
    if (signal->isAborted())
        co_return QStringLiteral("aborted");
    if (failure)
        co_return failure;
    if (!text || text->isEmpty())
        co_return QStringLiteral("no_suggestion");
    if (shouldFilterSuggestion(*text))
        co_return QStringLiteral("filtered");
    // deliver may be empty; the text is then dropped and the result is still none.
    if (r.deliver)
        r.deliver(PromptSuggestion{*text});
    co_return std::nullopt;
}

// The filter above enforces much of what is asked here, such as the upper limit of 12 words, so
// keep the two in step. Questions are discouraged only here; no filter rule looks for them.
QString promptSuggestionPrompt()
{
    return QStringLiteral(R"([SUGGESTION MODE: Suggest what the user might naturally type next into the app.]

FIRST: Look at the user's recent messages and original request.

Your job is to predict what THEY would type - not what you think they should do.

THE TEST: Would they think "I was just about to type that"?

EXAMPLES:
User asked "fix the bug and run tests", bug is fixed → "run the tests"
After code written → "try it out"
Assistant offers options → suggest the one the user would likely pick, based on conversation
Assistant asks to continue → "yes" or "go ahead"
Task complete, obvious follow-up → "commit this" or "push it"
After error or misunderstanding → silence (let them assess/correct)

Be specific: "run the tests" beats "continue".

NEVER SUGGEST:
- Evaluative ("looks good", "thanks")
- Questions ("what about...?")
- Assistant-voice ("Let me...", "I'll...", "Here's...")
- New ideas they didn't ask about
- Multiple sentences

Stay silent if the next step isn't obvious from what the user said.

Format: 2-12 words, match the user's style. Or nothing.

Reply with ONLY the suggestion, no quotes or explanation.)");
}

} // namespace tallisk
