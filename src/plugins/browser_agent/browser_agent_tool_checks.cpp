/*
 * Decides, before a browser call runs, whether its input is well formed and what the user must be
 * asked. validateInput checks the input's shape and turns thrown errors into an invalid result.
 * checkPermissions builds the ordinary questions, for loading a URL, running a script and
 * downloading. checkMandatoryPermissions handles clipboard access, uploads and sensitive actions,
 * and has the service prepare the clipboard approval or page target that its question describes.
 * Clipboard approvals wait in clipboardApprovals_ under a key that starts with the call's id and
 * agent, until finishToolCall drops what the call left behind.
 */
#include "plugins/browser_agent/browser_agent_tool.h"

#include "plugins/browser_agent/browser_agent_tool_input.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_questions.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_clipboard_operations.h"
#include "services/browser_agent/browser_resource_downloads.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/browser_wait_condition.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tool_registry.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_text.h"
#include "utils/async/abort_signal.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QSet>
#include <QtCore/QUrl>

namespace tallisk {

using namespace browser_tool_input;

namespace {

// Nothing is trimmed, so a single space counts as text. The type is tested before get, which would
// throw on a number or a list.
bool nonEmptyText(const Json& input, const char* key)
{
    return present(input, key) && input[key].is_string() && !input[key].get<std::string>().empty();
}

// Leaves a check by exception, so the rules in validateInput need no return path of their own; its
// catch blocks turn the error into an invalid result.
[[noreturn]] void invalid(const QString& message, const char* code = "InvalidInput")
{
    throw BrowserAgentException(QString::fromLatin1(code), message);
}

// The message is the English text; both callers then set shownMessage from the same source and
// arguments, so the two forms of the question cannot drift apart.
PermissionAskConfirm ask(QString title, QString message, bool destructive)
{
    PermissionAskConfirm a;
    a.title = std::move(title);
    a.message = std::move(message);
    a.confirmLabel = QStringLiteral("Confirm");
    a.cancelLabel = QStringLiteral("Cancel");
    a.destructive = destructive;
    return a;
}

// The clipboard question, naming the site that gets or gives the content.
PermissionAskConfirm clipboardQuestion(const QString& action, const std::shared_ptr<const BrowserClipboardApproval>& approval, const QString& detail)
{
    // With no approval, no page or no url callback, an empty URL goes in, so the question is still
    // built instead of calling an empty function.
    const ShownTextArg origin = browserApprovalOriginArg(approval && approval->page && approval->page->url ? approval->page->url() : QUrl());
    const char* source = nullptr;
    // The first four actions are those of browser_clipboard. "middle", "select" and "key paste"
    // are made up by checkMandatoryPermissions for clicks and key chords, and the last branch
    // takes "key copy". The wording differs because a clipboard write knows the exact text it puts
    // there, while a pasting chord inserts content the call does not contain.
    if (action == QLatin1String("read"))
        source = I18N_NOOP("Read the text on the system clipboard for {origin}? It may hold private content copied in other applications.");
    else if (action == QLatin1String("copy"))
        source = I18N_NOOP("Copy the selection of {origin} and read the system clipboard? This replaces its content, and another application's copy "
                           "at the same time could be read too.");
    else if (action == QLatin1String("write"))
        source = I18N_NOOP("Replace the system clipboard with this plain text for {origin}?\n{detail}");
    else if (action == QLatin1String("paste"))
        source = I18N_NOOP("Replace the system clipboard with this plain text and paste it into the focused field of {origin}?\n{detail}");
    else if (action == QLatin1String("middle"))
        source = I18N_NOOP("Middle-click {detail} on {origin}? This pastes the system's primary selection into the page, which may be private text "
                           "selected in other applications.");
    else if (action == QLatin1String("select"))
        source = I18N_NOOP("Press {detail} on {origin}? This selects the page's text, which replaces what the system's primary selection holds.");
    else if (action == QLatin1String("key paste"))
        source = I18N_NOOP("Press {detail} on {origin}? This pastes what the system clipboard holds into the page, which may be private content "
                           "copied in other applications.");
    else
        source = I18N_NOOP("Press {detail} on {origin}? This copies the page's selection to the system clipboard and replaces what it holds.");
    // {detail} is the text to write, the clicked element or the pressed key, depending on the
    // action; the read and copy questions do not use it.
    const ShownText shown{QString::fromUtf8(source), {origin, {QStringLiteral("detail"), detail}}};
    PermissionAskConfirm question = ask(I(QStringLiteral("Confirm clipboard action")), shown.english(), false);
    question.shownMessage = shown;
    return question;
}

} // namespace

// The first rule that fails decides the message, so the order runs from the shape of the input to
// the state of the page. checkMandatoryPermissions calls this again for clipboard actions, so a
// check added here must give the same answer when repeated and must not change state.
Task<ToolValidation> BrowserAgentTool::validateInput(const Json& input)
{
    try {
        const QString& n = name_;
        if (n == QLatin1String("browser_clipboard")) {
            const QString action = str(input, "action");
            if (action != QLatin1String("read") && action != QLatin1String("write") && action != QLatin1String("copy") && action != QLatin1String("paste"))
                invalid(QStringLiteral("Clipboard action must be read, write, copy or paste."));
            if (action == QLatin1String("read") || action == QLatin1String("copy")) {
                if (given(input, "text"))
                    invalid(QStringLiteral("Clipboard read/copy do not accept a text field."));
            } else {
                if (!given(input, "text") || !input["text"].is_string())
                    invalid(QStringLiteral("Clipboard %1 requires a string `text` containing the exact content to %1.").arg(action));
                // The limit counts UTF-8 bytes, not characters: 1,000,000 bytes pass, while
                // 400,000 characters of three bytes each make 1,200,000 and are refused.
                const std::string bytes = input["text"].get<std::string>();
                if (bytes.size() > 1000000)
                    invalid(QStringLiteral("Clipboard %1 text exceeds 1 MB. Provide shorter plain text.").arg(action));
                // The std::string carries its length, so a NUL in the middle of the text is found
                // here instead of ending the search.
                if (bytes.find('\0') != std::string::npos)
                    invalid(QStringLiteral("Clipboard %1 text contains a NUL character. Remove it before retrying.").arg(action));
            }
        }
        // Called only for the error it may throw; the parsed key is dropped. The check goes by the
        // argument and not the tool name, so it covers each tool that is given a text key.
        if (present(input, "key") && input["key"].is_string())
            (void)windowsBrowserKey(str(input, "key"));
        static const char* const regionKeys[] = {"ref", "selector", "offset", "maxLines", "maxChars", "documentId", "snapshotVersion"};
        // These options describe a part of one page's snapshot, so both a batch read and a view
        // other than the snapshot refuse them.
        const auto anyRegionKey = [&] {
            for (const char* key : regionKeys)
                if (given(input, key))
                    return true;
            return false;
        };
        if (n == QLatin1String("browser_snapshot")) {
            // Equal answers mean both are set or both are missing, and either is refused. A null
            // counts as missing, so pageId "a" with pageIds null is a single read.
            if (present(input, "pageId") == present(input, "pageIds"))
                invalid(QStringLiteral("Supply exactly one of pageId or pageIds."));
            if (present(input, "pageIds")) {
                const Json& ids = input["pageIds"];
                bool ok = ids.is_array() && !ids.empty() && ids.size() <= 8 && !anyRegionKey();
                QSet<QString> seen;
                // When the list already failed, an empty array is walked instead, so a value that
                // is no list or is too long is not examined. Within the loop a duplicate clears
                // ok: ["a", "b", "a"] fails at its third entry.
                for (const Json& id : ok ? ids : Json::array()) {
                    if (!id.is_string() || id.get<std::string>().empty() || seen.contains(QString::fromStdString(id.get<std::string>())))
                        ok = false;
                    else
                        seen.insert(QString::fromStdString(id.get<std::string>()));
                }
                if (!ok)
                    invalid(QString::fromUtf8("Batch reads need 1–8 distinct page IDs and no region/paging options."));
            }
            // A missing view means the snapshot, so paging options work without naming it.
            const QString view = present(input, "view") ? str(input, "view") : QStringLiteral("snapshot");
            if (view != QLatin1String("snapshot") && anyRegionKey())
                invalid(QStringLiteral("Region and paging options apply only to snapshot view."));
        }
        if (present(input, "resultMode") && str(input, "resultMode") != QLatin1String("standard") && str(input, "resultMode") != QLatin1String("compact"))
            invalid(QStringLiteral("resultMode must be \"standard\" or \"compact\"."));
        // Parsed here only to reject a malformed condition before the call starts; the result is
        // not kept.
        if (n == QLatin1String("browser_wait_for"))
            (void)BrowserWaitCondition::parse(input);
        const bool target = nonEmptyText(input, "ref") || nonEmptyText(input, "selector");
        if (n == QLatin1String("browser_select_option")) {
            const bool values = present(input, "values") && input["values"].is_array() && !input["values"].empty();
            // Exactly one of the two forms is accepted. An empty value is allowed, since only its
            // presence counts, but value together with an empty values list is refused because
            // both are present.
            if (!target || !(present(input, "value") || values) || (present(input, "value") && present(input, "values")))
                invalid(QStringLiteral("Select requires a target and either value or a non-empty values list."));
        }
        if (n == QLatin1String("browser_take_screenshot") && isTrue(input, "fullPage") && (target || present(input, "element")))
            invalid(QStringLiteral("fullPage captures the whole document and cannot be combined with ref, selector or element."));
        // The limit of 1 << 20, or 1,048,576 characters, is there only because clip needs one; the
        // call serves as a test for text that is not blank. A role without a name does not
        // identify an element, so both are needed when ref and selector are missing.
        if ((n == QLatin1String("browser_click") || n == QLatin1String("browser_hover")) && !target &&
            !(clip(input, "role", 1 << 20) && clip(input, "name", 1 << 20)))
            invalid(QStringLiteral("Either ref, selector, or both role and name are required."));
        // The two ends are judged separately, so a drag may start from a ref and end at a
        // selector.
        if (n == QLatin1String("browser_drag") &&
            !((nonEmptyText(input, "fromRef") || nonEmptyText(input, "fromSelector")) && (nonEmptyText(input, "toRef") || nonEmptyText(input, "toSelector"))))
            invalid(QStringLiteral("Source and destination each require a ref or selector."));
        // Because nonEmptyText does not trim, typing a single space is valid.
        if (n == QLatin1String("browser_type") && !nonEmptyText(input, "text") && !nonEmptyText(input, "key"))
            invalid(QStringLiteral("Either non-empty text or key is required."));
        // A missing type counts as "url", the same rule checkPermissions uses to decide whether
        // the navigation needs a question. The two must stay in step.
        if (n == QLatin1String("browser_navigate") && (!present(input, "type") || str(input, "type") == QLatin1String("url")) && !present(input, "url"))
            invalid(QStringLiteral("url is required for URL navigation."));
        if (present(input, "url"))
            (void)validateBrowserUrl(str(input, "url"));
        // A local file the agent may not read is refused before the tab loads it.
        if (service_) {
            // A URL in the input is where the call will go, so it is judged in place of the page's
            // present address. Without one, the page's own address is checked, which also covers
            // tools that read a tab already showing a local file. With neither there is nothing to
            // check.
            const std::shared_ptr<BrowserAgentPage> page = present(input, "url") ? nullptr : service_->pageFor(str(input, "pageId"));
            const QString local = present(input, "url") ? str(input, "url") : page && page->url ? page->url().toString() : QString();
            if (!local.isEmpty() && !service_->localUrlAllowed(local))
                throw BrowserAgentException(QStringLiteral("PermissionDenied"), QStringLiteral("Browser tools cannot read protected or other-account local files."));
        }
        // A call that names a deferred result needs no script; otherwise a script of blanks alone
        // is refused.
        if (n == QLatin1String("browser_evaluate") && !nonEmptyText(input, "deferredResultId") &&
            !(present(input, "code") && input["code"].is_string() && !str(input, "code").trimmed().isEmpty()))
            invalid(QStringLiteral("Provide a page script."));
        if (n == QLatin1String("browser_handle_dialog")) {
            if (present(input, "selectFiles") && (present(input, "accept") || present(input, "promptText")))
                invalid(QStringLiteral("selectFiles cannot be combined with modal parameters."));
            if (!present(input, "selectFiles") && !present(input, "accept"))
                invalid(QStringLiteral("Either selectFiles or accept is required."));
            // Runs for each browser_handle_dialog call, including one that only answers a modal
            // dialog, so it has to accept input without selectFiles.
            validateUploadFiles(input);
        }
        // Comes last, so mistakes in the arguments are reported before a problem with the page
        // itself.
        if (present(input, "pageId") && service_) {
            (void)service_->requirePage(str(input, "pageId"));
        }
    } catch (const BrowserAgentException& e) {
        co_return ToolValidation::invalid(e.text());
    } catch (const std::exception& e) {
        // Catches the remaining standard exceptions, such as one from reading a JSON value as the
        // wrong type, so they become an invalid result too.
        co_return ToolValidation::invalid(QString::fromUtf8(e.what()));
    }
    co_return ToolValidation::valid();
}

// Works only from the input and what the service holds now, without waiting. Calls outside the
// three groups below are allowed here; clipboard, upload and sensitive actions get their question
// from checkMandatoryPermissions.
PermissionDecision BrowserAgentTool::checkPermissions(const Json& input) const
{
    // Opening a page without a URL asks nothing, and neither does a navigation whose type is
    // something other than "url", such as a step back.
    const bool urlLoad = (name_ == QLatin1String("browser_open_page") && present(input, "url")) ||
                         (name_ == QLatin1String("browser_navigate") && (!present(input, "type") || str(input, "type") == QLatin1String("url")));
    auto question = [&](const char* source, std::vector<ShownTextArg> args) {
        const ShownText shown{QString::fromUtf8(source), std::move(args)};
        PermissionAskConfirm asked = ask(userFacingName(input), shown.english(), false);
        asked.shownMessage = shown;
        return asked;
    };
    if (urlLoad) {
        const QString url = valueText(input.value("url", Json(nullptr)));
        return question(kBrowserOpenQuestion, {{QStringLiteral("url"), url}, browserApprovalOriginArg(browserPageAddress(url))});
    }
    // A call with deferredResultId falls through to the allow at the end; validateInput does not
    // require a script from it either.
    if (name_ == QLatin1String("browser_evaluate") && !present(input, "deferredResultId")) {
        // The site the script runs on is the page's now.
        const std::shared_ptr<BrowserAgentPage> page = service_ && present(input, "pageId") ? service_->pageFor(str(input, "pageId")) : nullptr;
        const ShownTextArg origin = browserApprovalOriginArg(page && page->url ? page->url() : QUrl());
        return question(kBrowserScriptQuestion, {origin, {QStringLiteral("detail"), valueText(input.value("code", Json("")))}});
    }
    if (name_ == QLatin1String("browser_download_resources")) {
        // The question a download of the user's own click gets: the files' names and their servers.
        const std::shared_ptr<BrowserAgentPage> page = service_ && present(input, "pageId") ? service_->pageFor(str(input, "pageId")) : nullptr;
        QStringList names;
        QStringList origins;
        if (page && present(input, "indices") && input["indices"].is_array())
            for (const Json& index : input["indices"]) {
                // Anything that is not an integer becomes -1 and is skipped with the out-of-range
                // numbers. With three resources, the indices [0, 7, "x"] name only the first file.
                const qint64 i = index.is_number_integer() ? index.get<qint64>() : -1;
                if (i < 0 || i >= page->resourceUrls.size())
                    continue;
                const QUrl url(page->resourceUrls.at(int(i)));
                const QString name = url.fileName();
                // A URL that ends in a slash has no file name, so its host stands in. Each name is
                // cut to 120 characters to keep the question readable.
                names << (name.isEmpty() ? url.host() : name).left(120);
                // Servers are listed once each, however many files come from them.
                if (const QString origin = browser_downloads::originLabel(url.toString()); !origins.contains(origin))
                    origins << origin;
            }
        // 25 files show 20 names and an ellipsis. The servers were gathered before this cut, so
        // the question still names the source of the files it leaves out.
        if (names.size() > 20)
            names = names.mid(0, 20) << QString::fromUtf8("…");
        return question(I18N_NOOP("Download “{name}” from {source}?"),
                        {{QStringLiteral("name"), names.join(QStringLiteral(", "))}, {QStringLiteral("source"), origins.join(QStringLiteral(", "))}});
    }
    return PermissionAllow{};
}

// No value means there is no mandatory question. An action whose target cannot be checked is
// denied, not passed on with no value, since that would let it continue unasked.
Task<std::optional<PermissionDecision>> BrowserAgentTool::checkMandatoryPermissions(const Json& input, std::shared_ptr<AbortSignal> signal)
{
    if (signal && signal->isAborted())
        co_return PermissionDecision(PermissionDeny{QStringLiteral("Browser request interrupted.")});
    const AbortSignal sig = signal ? *signal : AbortSignal();
    std::optional<PermissionDecision> decision;
    try {
        // A key chord that pastes, copies or cuts reaches the clipboard like browser_clipboard.
        const std::optional<QString> chord = clipboardChordOf(input);
        if (name_ == QLatin1String("browser_clipboard") || chord) {
            // Malformed input is denied here with the validator's message, before it takes one of
            // the pending places or makes the service prepare anything.
            const ToolValidation validation = co_await validateInput(input);
            if (!validation.isValid)
                co_return PermissionDecision(PermissionDeny{validation.message.value_or(QString())});
            const QString key = clipboardKey(input);
            // With 20 approvals waiting, a new call is denied, but a call whose key is already
            // there passes because it adds no entry. The places are freed by forgetCallApprovals.
            if (!clipboardApprovals_.contains(key) && clipboardApprovals_.size() >= 20)
                co_return PermissionDecision(PermissionDeny{QStringLiteral("Too many pending clipboard requests.")});
            Json request = scoped(input);
            // The service is given only two kinds of action: a pasting chord and a middle click
            // become "paste", while copy, cut and select become "copy". The chord itself is kept
            // for the wording of the question.
            if (chord)
                request["action"] = *chord == QLatin1String("paste") || *chord == QLatin1String("middle") ? "paste" : "copy";
            Task<std::shared_ptr<const BrowserClipboardApproval>> preparing = service_->prepareClipboard(std::move(request), sig);
            std::shared_ptr<const BrowserClipboardApproval> approval = co_await std::move(preparing);
            if (!clipboardApprovals_.contains(key))
                clipboardApprovals_.insert(key, approval);
            if (!chord)
                co_return PermissionDecision(clipboardQuestion(str(input, "action"), approval, str(input, "text")));
            // A middle click is described by the element it hits, a selecting chord by its key.
            if (*chord == QLatin1String("middle") || *chord == QLatin1String("select"))
                co_return PermissionDecision(clipboardQuestion(*chord, approval, *chord == QLatin1String("middle") ? str(input, "element") : str(input, "key")));
            co_return PermissionDecision(clipboardQuestion(*chord == QLatin1String("paste") ? QStringLiteral("key paste") : QStringLiteral("key copy"),
                                                           approval, str(input, "key")));
        }
        // Only a non-empty list takes the upload route; other dialog calls go on to the sensitive
        // check below.
        if (name_ == QLatin1String("browser_handle_dialog") && present(input, "selectFiles") && input["selectFiles"].is_array() &&
            !input["selectFiles"].empty()) {
            Task<std::optional<PermissionDecision>> asking = askForUpload(input, sig);
            co_return co_await std::move(asking);
        }
        // Every action the sensitive rules can judge is prepared here, so that a sensitive one
        // asks the user instead of failing when it runs.
        if (!browserIsApprovalCandidate(operationName(), scoped(input)))
            co_return std::nullopt;
        // toAutoClassifierInput later looks the prepared target up by the same operation name and
        // scoped input, so both places must build them alike.
        Task<std::shared_ptr<const BrowserPermissionTarget>> preparing = service_->preparePermission(operationName(), scoped(input), sig);
        std::shared_ptr<const BrowserPermissionTarget> target = co_await std::move(preparing);
        if (!target || !target->sensitive)
            co_return std::nullopt;
        decision = browserSensitiveQuestion(*target);
    } catch (const BrowserAgentException& e) {
        decision = PermissionDeny{QStringLiteral("Cannot verify the browser action target: ") + userFacingError(e.text())};
    } catch (const std::exception& e) {
        decision = PermissionDeny{QStringLiteral("Cannot verify the browser action target: ") + userFacingError(QString::fromUtf8(e.what()))};
    }
    co_return decision;
}

// Gives one line such as browser_click "Pay" on the page's origin. A target prepared by
// checkMandatoryPermissions is preferred, as it holds the label and origin the service found;
// without one, both are taken from the input and the page.
std::optional<QString> BrowserAgentTool::toAutoClassifierInput(const Json& input) const
{
    if (isReadOnlyCall(input))
        return QString();
    const std::shared_ptr<const BrowserPermissionTarget> target = service_ ? service_->permissionFor(operationName(), scoped(input)) : nullptr;
    QString origin;
    if (target) {
        origin = target->origin;
    } else {
        // The destination of the call wins over the page it starts from. An unknown page leaves
        // the address empty.
        QUrl address = present(input, "url") ? browserPageAddress(str(input, "url")) : QUrl();
        if (!present(input, "url") && service_)
            if (const std::shared_ptr<BrowserAgentPage> page = service_->pageFor(str(input, "pageId")))
                address = page->url ? page->url() : QUrl();
        origin = browserApprovalOrigin(address);
    }
    // fromElement is the fallback for calls that describe a source instead of a single element.
    QString label = target ? target->label : (present(input, "element") ? str(input, "element") : str(input, "fromElement"));
    QString text = name_ + QStringLiteral(" \"") + label + QStringLiteral("\" on ") + origin;
    if (name_ == QLatin1String("browser_evaluate"))
        text += QStringLiteral(": ") + str(input, "code");
    // The script is added last, so cutting to 4000 characters shortens its end first and keeps the
    // tool name, label and origin in front.
    return text.left(4000);
}

// Drops every approval of one call, whatever its arguments were, by reading the id and agent back
// from the JSON array in the key. A change to the order of the key's first two elements in
// clipboardKey must be made here too.
void BrowserAgentTool::forgetCallApprovals(const QString& toolUseId, const std::optional<QString>& agentId)
{
    forgetUploadApprovals(toolUseId, agentId);
    // A call without an agent is matched as null, so it does not remove the entry of an agent's
    // call with the same id.
    const Json agent = agentId ? Json(*agentId) : Json(nullptr);
    for (auto it = clipboardApprovals_.begin(); it != clipboardApprovals_.end();) {
        const std::optional<Json> key = tryParseJson(it.key().toUtf8());
        const bool mine = key && key->is_array() && key->size() >= 2 && (*key)[0] == Json(toolUseId) && (*key)[1] == agent;
        // erase returns the next entry, so the loop header must not advance as well. A key that
        // does not parse, or has fewer than two elements, is kept.
        it = mine ? clipboardApprovals_.erase(it) : std::next(it);
    }
}

// Must run for calls that were refused or failed as well, since approvals they left would go on
// filling the 20 pending places.
void BrowserAgentTool::finishToolCall(const QString& toolUseId)
{
    if (service_)
        service_->finishToolCall(toolUseId, permissionScope_);
    // The registry calls this inside the finished call's own context, so the agent id read here
    // is that call's, not whichever call happens to run last.
    forgetCallApprovals(toolUseId, currentToolAgentId());
}

} // namespace tallisk
