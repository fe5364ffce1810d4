/*
 * Turns the JSON result of a browser tool into a card, and a call into a header.
 * buildToolResultCard looks for signs of failure first and sends a failed result to
 * browserFailureCard, which finds a code and lets browserFailureLabel choose the wording. Other
 * results become a script card or a one-line summary picked by tool name. Text fields are read
 * through browserCardText, so a number or an object in place of a string can still be shown. The
 * builders sit in one static map keyed by tool name, and callers get pointers into it.
 */
#include "app/dodedov_chat/cards/browser_tool_cards.h"

#include "app/dodedov_chat/cards/tool_card_resolver.h"
#include "plugins/browser_agent/browser_agent_tool.h"
#include "services/browser_agent/browser_resource_downloads.h"
#include "tools/tool_names.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>

#include <map>

namespace tallisk {

namespace {

constexpr int kBrowserResultBodyHeight = 240;
constexpr int kBrowserFailureBodyHeight = 200;

// A value as the card writes it: a text as it is, anything else as its JSON; none when absent
// or null.
std::optional<QString> browserCardText(const Json& map, const char* key)
{
    if (!map.is_object())
        return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return toJsonText(*it);
}

// A missing or null count reads as "0"; a count given as a word, such as "many", is passed on
// unchanged.
QString cardCount(const Json& map, const char* key)
{
    return browserCardText(map, key).value_or(QStringLiteral("0"));
}

// Only the JSON boolean true counts, so "yes" and 1 read as false. The object test comes first
// because value throws on other types.
bool cardFlag(const Json& map, const char* key)
{
    return map.is_object() && map.value(key, Json()) == true;
}

// The first "Page error: …" or "Action error: …" line of a summary, without its lead.
std::optional<QString> browserSummaryError(const QString& summary)
{
    // The lead must start the line and have text after it. "Page Title: Shop" is passed over, and
    // "Action error: the button moved" gives "the button moved".
    static const QRegularExpression line(QStringLiteral("^(?:Page|Action) error: (.+)$"));
    for (const QString& l : summary.split(u'\n')) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            return m.captured(1);
    }
    return std::nullopt;
}

// Picks the label in order of precedence: dispatch state, then an overlay, then the table of
// codes, then a general sentence.
QString browserFailureLabel(const QString& code, const QString& message, const QString& dispatchState)
{
    // Once input was sent, or may have been, the page could already have acted on it, so this
    // outranks the code. StaleRef with "sent" gives this label, with "notSent" the one about the
    // changed target.
    if (dispatchState == QLatin1String("sent") || dispatchState == QLatin1String("uncertain"))
        return I(QStringLiteral("The action's result is not confirmed yet; check the page first"));
    // The overlay may be named by the message alone, as when the code is ScriptError and the text
    // speaks of pointer events.
    if (code == QLatin1String("Obscured") || message.contains(QLatin1String("intercepts pointer events")))
        return I(QStringLiteral("A popup covers the page; the action did not finish"));
    // The table holds the untranslated texts and I() runs at each lookup, so this static does not
    // fix the language of the first call.
    static const std::pair<QStringList, const char*> rows[] = {
        {{"FocusChanged", "NoTarget"}, I18N_NOOP("The input focus moved; the target must be found again")},
        {{"TargetMoved", "TargetChanged", "StaleRef"}, I18N_NOOP("The page's target changed; it must be found again")},
        {{"TargetUnstable", "TargetDisabled", "TargetNotReady", "PageNotReady"}, I18N_NOOP("The page's target is not ready yet")},
        {{"NotVisible", "OutsideViewport"}, I18N_NOOP("The target is not visible")},
        {{"NotShared", "ApprovalRequired"}, I18N_NOOP("The page must be shared or the permission confirmed")},
        {{"PermissionDenied"}, I18N_NOOP("This action is not permitted")},
        {{"ClipboardChanged", "CopyUnconfirmed"}, I18N_NOOP("The clipboard's content is not confirmed yet")},
        {{"Interrupted", "UserCancelled"}, I18N_NOOP("The action was stopped")},
        {{"Timeout", "QueueTimeout", "ActivationTimeout"}, I18N_NOOP("The action did not finish in time")},
        {{"InputValidationError", "InvalidInput", "ArgumentError"}, I18N_NOOP("The action's parameters need adjusting")},
    };
    // Codes must match whole and in the same case; "timeout" would find no row.
    for (const auto& [codes, label] : rows)
        if (codes.contains(code))
            return I(QString::fromUtf8(label));
    return I(QStringLiteral("The browser action did not finish"));
}

ToolCardResult browserSummaryCard(QString summary)
{
    ToolCardResult card;
    card.summary = std::move(summary);
    card.maxBodyHeight = kBrowserResultBodyHeight;
    return card;
}

// What the script returned, for the terminal-style card.
ToolCardResult browserScriptCard(const Json& result)
{
    // A deferred id outranks a value that came with it: {"deferredResultId": "d1", "result": 1} is
    // shown as running.
    const bool running = result.contains("deferredResultId") && !result["deferredResultId"].is_null();
    const bool hasValue = result.contains("result") && !result["result"].is_null();
    ToolCardResult card;
    // A value leaves the summary unset and goes into the detail, while a missing value sets the
    // summary alone. Only a running script sets both.
    if (running)
        card.summary = I(QStringLiteral("Running"));
    else if (!hasValue)
        card.summary = I(QStringLiteral("No return value"));
    if (running)
        card.detail = I(QStringLiteral("Waiting for the in-flight script; do not re-run."));
    else if (hasValue)
        card.detail = result["result"].is_string() ? QString::fromStdString(result["result"].get<std::string>())
                                                   : QString::fromUtf8(toJsonBytesPretty(result["result"], 2));
    card.expandable = true;
    card.maxBodyHeight = kBrowserResultBodyHeight;
    return card;
}

QString browserClipboardSummary(const Json& result)
{
    const QString action = browserCardText(result, "action").value_or(QString());
    // For read and copy the hasText flag decides before the text is looked at. The length is that
    // of the QString, so "héllo" counts 5, not its 6 bytes.
    if (action == QLatin1String("read") || action == QLatin1String("copy"))
        return cardFlag(result, "hasText")
                   ? ICount(browserCardText(result, "text").value_or(QString()).size(), QStringLiteral("1 character"), QStringLiteral("{count} characters"))
                   : I(QStringLiteral("No text"));
    if (action == QLatin1String("paste"))
        return I(QStringLiteral("Paste dispatched"));
    return I(QStringLiteral("Clipboard updated"));
}

// A tool without a branch of its own, such as browser_click, ends at "Done". The result must be an
// object, which buildToolResultCard has checked, since value throws on other types.
QString browserToolSummary(const QString& tool, const Json& result, const QString& summaryText)
{
    if (tool == QLatin1String("browser_take_screenshot"))
        return result.contains("overview") ? I(QStringLiteral("Full page screenshot")) : I(QStringLiteral("Screenshot"));
    // The loading state is known from the wording of the summary alone, so this phrase has to
    // change together with the text that the tool writes.
    if (tool == QLatin1String("browser_open_page"))
        return summaryText.contains(QLatin1String("Navigation is still loading")) ? I(QStringLiteral("Loading")) : I(QStringLiteral("Opened"));
    if (tool == QLatin1String("browser_snapshot")) {
        // The first key present decides, so a result with both pageMap and network reads as
        // "Structure".
        if (result.contains("pageMap"))
            return I(QStringLiteral("Structure"));
        if (result.contains("resources"))
            return I(QStringLiteral("Resources"));
        if (result.contains("network"))
            return I(QStringLiteral("Network"));
        return I(QStringLiteral("Snapshot"));
    }
    if (tool == QLatin1String("browser_tabs")) {
        const Json pages = result.value("pages", Json());
        // A JSON string has size 1, so without the type test a text in pages would count as one
        // page; it counts as 0.
        return ICount(qint64(pages.is_array() || pages.is_object() ? pages.size() : 0), QStringLiteral("1 page"), QStringLiteral("{count} pages"));
    }
    if (tool == QLatin1String("browser_request_takeover"))
        return I(QStringLiteral("Took over"));
    if (tool == QLatin1String("browser_download_resources"))
        return browser_downloads::summary(result);
    if (tool == QLatin1String("browser_wait_for"))
        return cardFlag(result, "timedOut") ? I(QStringLiteral("Timed out")) : I(QStringLiteral("Ready"));
    if (tool == QLatin1String("browser_console_messages")) {
        // A page's console may count in words; a number is counted.
        const Json count = result.value("count", Json());
        // An integer or a missing count gets the singular or plural form. Anything else is put
        // into the plural text as it stands, so "many" gives "many messages".
        if (count.is_number_integer() || !result.contains("count"))
            return ICount(jsonInt(result, "count"), QStringLiteral("1 message"), QStringLiteral("{count} messages"));
        return I(QStringLiteral("{count} messages"), {{QStringLiteral("count"), cardCount(result, "count")}});
    }
    if (tool == QLatin1String("browser_clipboard"))
        return browserClipboardSummary(result);
    return I(QStringLiteral("Done"));
}

} // namespace

std::optional<ToolCardResult> BrowserToolCards::buildToolResultCard(const Json& result, bool) const
{
    // Besides leaving an empty result without a card, this guards the value calls below, which
    // throw on anything but an object.
    if (!result.is_object() || result.empty())
        return std::nullopt;
    const QString summaryText = browserCardText(result, "summary").value_or(QString());
    const std::optional<QString> errorMatch = browserSummaryError(summaryText);
    const std::optional<QString> error = browserCardText(result, "error");
    // One of three signs is enough: ok is exactly false, the summary has an error line, or there
    // is an error other than ExecutionError. That last error alone does not count, so with the
    // summary "Clicked." it still reads as "Done". A missing ok compares as null, not as false.
    const bool failed = result.value("ok", Json()) == false || errorMatch || (error && *error != QLatin1String("ExecutionError"));
    const Json pages = result.value("pageResults", Json());
    const qint64 failedPages = jsonInt(result, "failedCount");
    // Failed page reads give their own sentence ahead of the result's message. For other failures
    // the message comes first, then the error line of the summary, then the error field.
    std::optional<QString> failure;
    if (pages.is_array() && failedPages > 0)
        failure = I(QStringLiteral("{count} page read(s) failed; inspect the per-page results."), {{QStringLiteral("count"), failedPages}});
    else if (failed)
        failure = browserCardText(result, "message") ? browserCardText(result, "message") : errorMatch ? errorMatch : error;
    if (failure) {
        // The copy carries the chosen text as the message, while code, error and dispatchState
        // stay as they came for the label.
        Json copy = result;
        copy["message"] = *failure;
        return browserFailureCard(copy);
    }
    // Comes after the failure check, so a script that threw gets the failure card, not the
    // terminal-style one.
    if (toolName_ == QLatin1String("browser_evaluate"))
        return browserScriptCard(result);
    // A list with a positive failedCount has already returned above, so two good pages read "2
    // pages; 0 failed".
    if (result.contains("pageResults"))
        return browserSummaryCard(I(QStringLiteral("{count} pages; {failed} failed"),
                                    {{QStringLiteral("count"), cardCount(result, "count")}, {QStringLiteral("failed"), cardCount(result, "failedCount")}}));
    return browserSummaryCard(browserToolSummary(toolName_, result, summaryText));
}

std::optional<ToolCardResult> BrowserToolCards::buildToolUseErrorMessage(const Json& resultMap, bool) const
{
    // Skips the signs that buildToolResultCard looks for: a map that arrives here becomes an error
    // card in any case.
    return browserFailureCard(resultMap);
}

ToolCardResult BrowserToolCards::browserFailureCard(const Json& result)
{
    // The error stands in for a missing message, so {"error": "PermissionDenied"} has that word as
    // its detail. An empty message counts as present and leads to the fixed sentence below.
    const QString message = browserCardText(result, "message").value_or(browserCardText(result, "error").value_or(QString()));
    std::optional<QString> code = browserCardText(result, "code");
    if (!code) {
        // Takes a word of letters before a colon, with or without the lead "Error: ". "Error:
        // Timeout: the page hung" gives Timeout, and "404: gone" gives nothing.
        static const QRegularExpression lead(QStringLiteral("^(?:Error: )?([A-Za-z]+):"));
        const QRegularExpressionMatch m = lead.match(message);
        // A code found in the message outranks the error field, so ExecutionError with that
        // timeout message is labelled as a timeout.
        code = m.hasMatch() ? std::optional(m.captured(1)) : browserCardText(result, "error");
    }
    ToolCardResult card;
    card.summary = browserFailureLabel(code.value_or(QString()), message, browserCardText(result, "dispatchState").value_or(QString()));
    card.detail = message.isEmpty() ? I(QStringLiteral("No technical details were returned.")) : message;
    card.isError = true;
    card.maxBodyHeight = kBrowserFailureBodyHeight;
    return card;
}

ToolCardHeader BrowserToolCards::buildCardHeader(const QString& tool, const Json& input, const Json* result)
{
    std::optional<QString> detail;
    if (tool == QLatin1String("browser_type") || tool == QLatin1String("browser_press_key")) {
        // Text is clipped at 40 characters and a key at 24. Blank text gives way to the key:
        // {"text": "  ", "key": "Enter"} shows Enter.
        detail = BrowserAgentTool::clippedArgument(input, "text", 40);
        if (!detail)
            detail = BrowserAgentTool::clippedArgument(input, "key", 24);
        if (!detail)
            detail = BrowserAgentTool::titleParameter(tool, input);
    } else if (tool == QLatin1String("browser_evaluate")) {
        detail = BrowserAgentTool::clippedArgument(input, "description", 40);
    } else if (tool == QLatin1String("browser_snapshot") && result) {
        // With a result, the page's title is the one source; if it is missing, the header has no
        // detail and does not fall back to the input. Before a result exists, the last branch
        // names the input instead.
        detail = BrowserAgentTool::clippedArgument(*result, "title", 40);
    } else {
        detail = BrowserAgentTool::titleParameter(tool, input);
    }
    // An empty text and a missing one become the same, so a header without detail has a single
    // form.
    if (detail && detail->isEmpty())
        detail.reset();
    return ToolCardHeader{I18n::message(BrowserAgentTool::staticUserFacingName(tool)), detail};
}

const ToolCardBuilder* browserToolCardBuilder(const QString& toolName)
{
    // Filled on the first call and const afterwards, so the returned pointers stay valid for the
    // rest of the program and the caller must not delete them.
    static const std::map<QString, BrowserToolCards> builders = [] {
        std::map<QString, BrowserToolCards> all;
        for (const QString& name : ToolNames::browserToolNames())
            all.emplace(name, BrowserToolCards(name));
        return all;
    }();
    const auto it = builders.find(toolName);
    return it == builders.end() ? nullptr : &it->second;
}

} // namespace tallisk
