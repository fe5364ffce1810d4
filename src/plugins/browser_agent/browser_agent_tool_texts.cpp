/*
 * Turns what the browser tools give back into readable text. Raw error strings become short
 * sentences for the user, by way of a code table, then a fragment table, then a trimmed copy of
 * the message. JSON results become lines joined in a fixed order: formatToolResult gets them from
 * resultText, which calls itself for the pages of a batch, and then notes the text's size in
 * pendingMetrics_. Script values, failure reasons, console lines, clipboard text and selected
 * values are wrapped by browserPageContentBlock together with the page's address, which keeps them
 * apart from the tool's own words.
 */
#include "plugins/browser_agent/browser_agent_tool.h"

#include "plugins/browser_agent/browser_agent_tool_input.h"
#include "services/browser_agent/browser_page_content.h"
#include "services/browser_agent/browser_resource_downloads.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

namespace tallisk {

using namespace browser_tool_input;

namespace {

// Keeps the JSON form, so a string stays in quotes: the page id p is printed as "p" here, while
// valueText prints it bare.
QString jsonTextOf(const Json& value)
{
    return toJsonText(value);
}

// A script's value that carries nothing: null, an empty container, or a map of only such values
// and empty texts. A text, number or flag at the top always counts as data.
bool looksEmpty(const Json& value)
{
    // Looks one level down and no further. An empty map inside a map is hollow, but {"nested":
    // {"x": null}} counts as data because the inner map has a member.
    const auto hollow = [](const Json& v) {
        return v.is_null() || (v.is_array() && v.empty()) || (v.is_object() && v.empty()) || (v.is_string() && v.get_ref<const std::string&>().empty());
    };
    // An empty string is left out of this test on purpose of the rule above: at the top it falls
    // to the next check and counts as data, while inside a map hollow treats it as nothing.
    if (value.is_null() || ((value.is_array() || value.is_object()) && value.empty()))
        return true;
    // Lists that reach this point have elements, so even [null] counts as data.
    if (!value.is_object())
        return false;
    for (const Json& v : value)
        if (!hollow(v))
            return false;
    return true;
}

} // namespace

// Tries three sources in turn, and the first that fits wins: the code before the colon, a known
// fragment anywhere in the text, then the message itself, cleaned and shortened. A known code
// therefore hides the detail after it: "Timeout: element is disabled" gives the sentence for
// Timeout, not the one for a disabled element.
QString BrowserAgentTool::userFacingError(const QString& errorText)
{
    // Keys are compared with the code exactly, case included. The table is static, so it is built
    // on the first call and reused after that.
    static const QHash<QString, QString> codes{
        {"PageNotFound", "That tab is no longer open."},
        {"PageClosed", "The page was closed."},
        {"PageNotReady", "The page is still starting up."},
        {"NotShared", "This tab is not shared with the assistant."},
        {"NotVisible", "The page or target is not visible."},
        {"OutsideViewport", "That element cannot be scrolled into view."},
        {"FocusChanged", "The page moved focus or selection; select the intended editor again."},
        {"NotEditable", "That element cannot be typed into."},
        {"NoTarget", "Click the intended input or editor first."},
        {"TargetMoved", "That element moved; locate it again."},
        {"TargetDisabled", "That element is disabled."},
        {"TargetUnstable", "That element is still moving."},
        {"TargetNotReady", "That element is not ready for the action."},
        {"InvalidSelector", "That CSS selector is invalid; use a current element reference."},
        {"AmbiguousTarget", "Several elements matched; choose the exact element reference."},
        {"ClipboardChanged", "The system clipboard changed; fresh approval is needed."},
        {"ClipboardUnavailable", "The system clipboard is busy or unavailable."},
        {"ClipboardLimit", "Clipboard text is too large; copy a smaller selection."},
        {"CopyUnconfirmed", "Copy did not produce new clipboard content."},
        {"SessionChanged", "The browser session changed, so nothing was done."},
        {"Unavailable", "The browser is not available right now."},
        {"SnapshotFailed", "Could not read the page."},
        {"SnapshotLimit", "The page is too large to read at once."},
        {"ScriptLimit", "The script was too large to send."},
        {"ResourceLimit", "Too many items were requested at once."},
        {"WriteFailed", "Could not save the downloaded file."},
        {"DownloadFailed", "The download did not finish."},
        {"NoResources", "This page has no downloadable images or files."},
        {"StaleRef", "That element is from an older page state; read the page again."},
        {"TargetChanged", "The page changed: that element is gone or different now."},
        {"Obscured", "Not clickable: a popup or overlay is covering it."},
        {"ApprovalRequired", "This action needs your approval."},
        {"ApprovalLimit", "Too many approvals are pending."},
        {"PermissionDenied", "That action was not permitted."},
        {"UserCancelled", "Cancelled."},
        {"TakeoverPending", "Waiting for you to take over the browser."},
        {"QueueTimeout", "Another browser action was still running."},
        {"ActivationTimeout", "Could not bring the browser window to the front."},
        {"Interrupted", "Stopped."},
        {"InvalidInput", "The request was not valid."},
        {"InvalidURL", "That address is not allowed."},
        {"InvalidResponse", "The page returned something unexpected."},
        {"CookieLimit", "Too many cookies to handle at once."},
        {"InvalidCookies", "The saved login could not be used."},
        {"LoginStoreUnavailable", "The saved login is not available."},
        {"CleanupFailed", "Could not finish cleaning up."},
        {"Timeout", "The page did not respond in time."},
    };
    // Order matters, since the loop below stops at the first fragment found. "Selector matched 0"
    // has to stand before "Selector matched": the other way round, a selector that found nothing
    // would be reported as having matched several elements.
    static const std::pair<const char*, const char*> fragments[] = {
        {"did not become actionable", "Not clickable: something is covering it, or it never became enabled."},
        {"intercepts pointer events", "Not clickable: a popup or overlay is covering it."},
        {"became obscured", "Not clickable: something moved in front of it."},
        {"was removed or replaced", "The page changed: that element is gone or different now."},
        {"belongs to an earlier document", "That element is from before the page reloaded."},
        {"is no longer in the document", "That element disappeared from the page."},
        {"Selector matched 0", "That element is not on the page right now."},
        {"Selector matched", "Several elements matched, so nothing was done."},
        {"is in the current snapshot", "That element is not on the page right now."},
        {"elements match", "Several elements matched, so nothing was done."},
        {"not proof of identity", "Several elements matched, so nothing was done."},
        {"is not visible yet", "That element is hidden."},
        {"is disabled", "That element is disabled."},
        {"is not editable", "That element cannot be typed into."},
        {"is not stable yet", "That element is still moving."},
        {"outside the viewport", "That element cannot be scrolled into view."},
        {"Cross-origin frames are not supported", "That part of the page belongs to another site."},
        {"iframe geometry is unsupported", "An embedded frame uses an unsupported transform."},
        {"iframe is obscured", "An embedded frame is covered."},
        {"no longer resolves", "That element is gone."},
        {"no ref to approve or verify", "Read the page first so the element has a reference."},
        {"focused target changed", "The page moved focus away, so nothing was typed."},
        {"Focus moved to another element", "The page moved focus away, so nothing was typed."},
        {"not a native <select>", "That is not a dropdown."},
    };
    // A code is a run of letters at the very start, followed by a colon and a space. Text of
    // another form skips the code table and goes on to the fragments.
    static const QRegularExpression codePattern(QStringLiteral("^([A-Za-z]+): "));
    const QRegularExpressionMatch m = codePattern.match(errorText);
    // ScriptError and codes the table lacks fall through, so the message behind them can still be
    // matched by fragment or shown in shortened form.
    if (m.hasMatch() && m.captured(1) != QLatin1String("ScriptError") && codes.contains(m.captured(1)))
        return codes.value(m.captured(1));
    // The search covers the whole text, prefix included, and is case-sensitive.
    for (const auto& [fragment, shown] : fragments)
        if (errorText.contains(QLatin1String(fragment)))
            return QString::fromUtf8(shown);
    // Strips the code and one plain "Error: " after it. "ScriptError: Error: no rows" becomes "no
    // rows", while "ScriptError: TypeError: x" keeps "TypeError: x", as the kind of exception
    // tells the user something.
    static const QRegularExpression lead(QStringLiteral("^[A-Za-z]+: (?:Error: )?"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString rest = errorText;
    rest.remove(lead);
    // Line breaks and runs of blanks shrink to one space each, so a message of several lines fits
    // on one.
    rest = rest.replace(space, QStringLiteral(" ")).trimmed();
    // Reached when the text was empty, or was nothing but a prefix or blanks; the user still gets
    // a sentence.
    if (rest.isEmpty())
        return QStringLiteral("The browser action failed.");
    // Exactly 90 characters stay whole; from 91 on, the first 90 are kept and the ellipsis is
    // added, so the result is at most 91 long.
    return rest.size() > 90 ? rest.left(90) + QString::fromUtf8("…") : rest;
}

// Always returns a value, even if the text in it is empty.
std::optional<QString> BrowserAgentTool::formatToolResult(const Json& r) const
{
    const QString text = resultText(r);
    if (r.is_object()) {
        // Recording the size is a side matter: if it throws, the exception is dropped and the
        // finished text is still returned. The text is built before the try, so a failure in
        // resultText does reach the caller.
        try {
            pendingMetrics_.setRawChars(r, text.size());
        } catch (...) {
        }
    }
    return text;
}

// Each block adds its lines only if its key is there, so one routine serves the results of all the
// tools, and name_ is asked only where a key needs the right tool as well. The order of the blocks
// is the order the reader sees, and the tests compare whole texts, so moving a block changes the
// output they expect.
QString BrowserAgentTool::resultText(const Json& r) const
{
    // From here on r is a map, which the keyed lookups below need.
    if (!r.is_object())
        return valueText(r);
    // A url that is missing or not a string gives an address made from an empty string. In a batch
    // each page's data goes through its own call, so its blocks carry that page's url and not one
    // from the outer result.
    const QUrl pageUrl = browserPageAddress(r.contains("url") && r["url"].is_string() ? valueText(r["url"]) : QString());
    QStringList lines;
    if (r.contains("pageResults") && r["pageResults"].is_array()) {
        // Both values are filled in by a single arg call, so a percent sign in the first one is
        // not taken for a placeholder. The null defaults make a missing count print as null
        // instead of throwing.
        lines << QStringLiteral("Page results: %1; failed: %2. Each page has independent state and refs.")
                     .arg(valueText(r.value("count", Json(nullptr))), valueText(r.value("failedCount", Json(nullptr))));
        for (const Json& entry : r["pageResults"]) {
            // Calling value() on something that is not a map would throw and lose the whole batch,
            // so such an entry is skipped.
            if (!entry.is_object())
                continue;
            lines << QStringLiteral("--- pageId: ") + jsonTextOf(entry.value("pageId", Json(nullptr))) + QStringLiteral(" ---");
            // A page that worked is rendered by the same routine, closing line included. A page
            // without a data map is shown as one line of error and message, for example
            // "PageClosed: gone".
            if (entry.contains("data") && entry["data"].is_object())
                lines << resultText(entry["data"]);
            else
                lines << valueText(entry.value("error", Json(nullptr))) + QStringLiteral(": ") + valueText(entry.value("message", Json(nullptr)));
        }
    }
    if (present(r, "pageId"))
        lines << QStringLiteral("pageId: ") + jsonTextOf(r["pageId"]);
    if (present(r, "status"))
        lines << QStringLiteral("status: ") + valueText(r["status"]);
    if (name_ == QLatin1String("browser_clipboard") && present(r, "action")) {
        lines << QStringLiteral("clipboard action: ") + valueText(r["action"]);
        if (present(r, "hasText"))
            lines << QStringLiteral("hasText: ") + valueText(r["hasText"]);
        // Asks contains, not present, so the block is printed whenever the key exists, whatever
        // its value.
        if (r.contains("text"))
            lines << QStringLiteral("Clipboard text:\n") + browserPageContentBlock(pageUrl, valueText(r["text"]));
        if (present(r, "characters"))
            lines << QStringLiteral("characters: ") + valueText(r["characters"]);
        if (present(r, "note"))
            lines << valueText(r["note"]);
    }
    if (present(r, "matched")) {
        lines << QStringLiteral("matched: ") + valueText(r["matched"]) + QStringLiteral("; timedOut: ") +
                     (isTrue(r, "timedOut") ? QStringLiteral("true") : QStringLiteral("false"));
        if (present(r, "condition"))
            lines << QStringLiteral("condition: ") + valueText(r["condition"]);
        // Added for a true match only, so that a condition that holds is not read as a finished
        // page load.
        if (isTrue(r, "matched"))
            lines << QStringLiteral("Matched only means the condition holds; loading or business success is not implied.");
    }
    if (name_ == QLatin1String("browser_download_resources") && r.contains("results") && r["results"].is_array())
        lines << browser_downloads::lines(r["results"]);
    // Both values go into one block as JSON text, so quotes and brackets show where each ends; a
    // missing before reads as null.
    if (present(r, "selected"))
        // The page's change handler can set any value.
        lines << QStringLiteral("Selected and before, as the page holds them:\n") +
                     browserPageContentBlock(pageUrl, QStringLiteral("selected: ") + jsonTextOf(r["selected"]) + QStringLiteral("; before: ") +
                                                          jsonTextOf(r.value("before", Json(nullptr))));
    if (r.contains("messages") && r["messages"].is_array()) {
        lines << QStringLiteral("Console (") + valueText(r.value("count", Json(nullptr))) + QStringLiteral(" total):");
        QStringList messages;
        // Each message is written as JSON, where a line break inside a string is escaped, so a
        // string message stays on one line and the joined lines can be told apart.
        for (const Json& message : r["messages"])
            messages << jsonTextOf(message);
        lines << browserPageContentBlock(pageUrl, messages.join(QLatin1Char('\n')));
        if (r.contains("note") && r["note"].is_string() && !r["note"].get<std::string>().empty())
            lines << valueText(r["note"]);
    }
    if (present(r, "documentId"))
        lines << QStringLiteral("documentId: ") + jsonTextOf(r["documentId"]);
    if (present(r, "snapshotVersion"))
        lines << QStringLiteral("snapshotVersion: ") + jsonTextOf(r["snapshotVersion"]);
    if (present(r, "nextOffset"))
        lines << QStringLiteral("Page snapshot covers lines %1..%2 of %3. Continue with browser_snapshot offset=%2 on the same pageId.")
                     .arg(present(r, "offset") ? valueText(r["offset"]) : QStringLiteral("0"), valueText(r["nextOffset"]),
                          present(r, "totalLines") ? valueText(r["totalLines"]) : QStringLiteral("the page"));
    // Printed without a label, and only when the value is a string; other types are passed over.
    for (const char* k : {"pageMap", "resources", "network"})
        if (r.contains(k) && r[k].is_string())
            lines << valueText(r[k]);
    if (present(r, "executionStatus"))
        lines << QStringLiteral("executionStatus: ") + valueText(r["executionStatus"]) + QStringLiteral("; pageStatus: ") +
                     valueText(r.value("pageStatus", Json(nullptr)));
    // Uses contains so that a null result still gets its block, which the warning below then
    // explains.
    if (r.contains("result"))
        lines << QStringLiteral("Result:\n") + browserPageContentBlock(pageUrl, jsonTextOf(r["result"]));
    // Two cases are kept out: an error already accounts for the missing data, and a deferred
    // script is still running and has yet to deliver its value.
    if (name_ == QLatin1String("browser_evaluate") && r.contains("result") && looksEmpty(r["result"]) && !present(r, "error") &&
        !present(r, "deferredResultId"))
        lines << QStringLiteral("The script returned no usable data (null or empty containers). This does not prove the page lacks it: selectors may "
                                "have matched nothing, and an uncalled \"() => { ... }\" never runs. Check the real structure via browser_snapshot "
                                "view=map / view=resources before concluding, and do not report completion on an empty extraction.");
    // A missing height prints as "nullpx"; the line is still written.
    if (r.contains("overview") && r["overview"].is_object()) {
        const Json& overview = r["overview"];
        lines << QStringLiteral("Full-page screen-layout JPEG: document ") + valueText(overview.value("documentHeight", Json(nullptr))) +
                     QStringLiteral("px / viewport ") + valueText(overview.value("viewportHeight", Json(nullptr))) +
                     QStringLiteral("px. Use browser_snapshot for text or capture a target for details. For images, read view=resources then "
                                    "call browser_download_resources with current indices.");
    }
    // The two hints exclude each other. At the size cap paging cannot help, so that advice wins;
    // otherwise a marker such as [+120b] in the summary tells the reader that text was cut in
    // place and where to find it.
    if (isTrue(r, "capped"))
        lines << QStringLiteral("Snapshot capture hit its size cap; the full page text cannot be obtained by paging. Narrow the region (ref/selector) or "
                                "read view=map / a targeted script.");
    else if (r.contains("summary") && r["summary"].is_string() &&
             QRegularExpression(QStringLiteral("\\[\\+\\d+b\\]")).match(valueText(r["summary"])).hasMatch())
        lines << QString::fromUtf8("Some snapshot text is elided in place (marked …[+Nb]); read view=map or view=resources for the omitted parts.");
    if (isTrue(r, "viewportOnly"))
        lines << QStringLiteral("Captured the current viewport only; the element label does not crop. Use browser_snapshot to read content, or "
                                "pass ref/selector to capture a region.");
    // The reason is printed only along with an error; a message on its own adds nothing here.
    if (present(r, "error")) {
        lines << QStringLiteral("Script error: ") + valueText(r["error"]);
        // The reason is the page's exception or names the page's elements.
        if (present(r, "message"))
            lines << QStringLiteral("Reason:\n") + browserPageContentBlock(pageUrl, valueText(r["message"]));
    }
    // The id is printed bare, without the quotes pageId has, and the hint asks for it in place of
    // the code so that the script's effects do not happen twice.
    if (present(r, "deferredResultId"))
        lines << QStringLiteral("[deferredResultId=") + valueText(r["deferredResultId"]) +
                     QStringLiteral("] The same script is still running. Use browser_evaluate with this ID and the same pageId, without code, "
                                    "to keep waiting. Do not repeat the code.");
    // Always a last line: the summary the service wrote (a tab list, a page state) or the content.
    lines << (present(r, "summary") ? valueText(r["summary"]) : present(r, "content") ? valueText(r["content"]) : QString());
    // The last line is added even when it is empty. A result with neither summary nor content thus
    // ends in a line break if other lines came before it, and is an empty text if none did.
    return lines.join(QLatin1Char('\n'));
}

} // namespace tallisk
