/*
 * Implements the browser tools as one class whose behaviour is chosen by the tool name. The name
 * picks the description, the parameter schema, the card title and the branch in dispatch that
 * calls the shared browser service. A call goes through executeCall: validation, upload approval,
 * then screenshot or dispatch. A browser failure is remembered under the text of its input until
 * observeDispatchFailure merges it into the error map. Clipboard use needs an approval stored
 * beforehand under clipboardKey, which dispatch takes out as it acts.
 */
#include "plugins/browser_agent/browser_agent_tool.h"

#include "plugins/browser_agent/browser_agent_tool_input.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_clipboard_operations.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tool_registry.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/async/abort_signal.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QUrl>
#include <QtCore/QUuid>

namespace tallisk {

namespace {

// Shared by each tool that takes a pageId, so the model reads the same rule everywhere.
const char* const kPageIdDescription =
    "Copy the exact pageId returned by browser_open_page or browser_tabs. It stays the same across navigation and login redirects. "
    "Never use an element ref or URL as pageId. If unknown, call browser_tabs first rather than reopening the page.";
// Goes with resultMode(); dispatch compares the value with compact, so anything else counts as
// standard.
const char* const kResultModeDescription =
    "standard (default) also returns the page snapshot. compact omits it and keeps only this tool's own result plus page identity/state; "
    "call browser_snapshot when you need page content. Neither mode changes approval, execution or waiting.";

// A null description leaves the key out; a null pointer must not reach the Json string conversion.
Json text(const char* description)
{
    Json p = {{"type", "string"}};
    if (description)
        p["description"] = description;
    return p;
}

// The advertised default of false agrees with isTrue, which takes a missing flag as false.
Json flag(const char* description)
{
    return {{"type", "boolean"}, {"description", description}, {"default", false}};
}

// A null fallback means no default is advertised. With the values left, right, middle and the
// fallback left, the result is a string type with those three in enum and left as default.
Json stringEnum(std::initializer_list<const char*> values, const char* fallback, const char* description = nullptr)
{
    Json p = {{"type", "string"}, {"enum", Json::array()}};
    for (const char* v : values)
        p["enum"].push_back(v);
    if (fallback)
        p["default"] = fallback;
    if (description)
        p["description"] = description;
    return p;
}

Json stringList(const char* description)
{
    return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

Json resultMode()
{
    return {{"type", "string"}, {"enum", {"standard", "compact"}}, {"default", "standard"}, {"description", kResultModeDescription}};
}

// The default of 5000 is repeated in dispatch for browser_wait_for, because a schema default is
// advice to the caller and does not fill in the input; change both together.
Json timeoutMs(const char* description)
{
    Json p = {{"type", "number"}, {"minimum", 100}, {"maximum", 30000}, {"default", 5000}};
    if (description)
        p["description"] = description;
    return p;
}

// One row of the table that titles and the read-only flag are looked up in.
struct ToolInfo {
    const char* name;
    const char* title; // looked up where a card draws it
    // True just where no input can make the call change something; tools for which it depends on
    // the input are false here and judged by isReadOnlyCall.
    bool readOnly;
};

// I18N_NOOP marks the titles for translation but leaves them as they are, so the table can be
// static. A new tool needs a row here, a name in browserToolNames, a text in description() and, if
// it takes more than a pageId, a branch in parametersSchema.
const ToolInfo kTools[] = {
    {"browser_open_page", I18N_NOOP("🌐 Open"), false},          {"browser_snapshot", I18N_NOOP("🌐 Read"), true},
    {"browser_take_screenshot", I18N_NOOP("🌐 Screenshot"), true}, {"browser_navigate", I18N_NOOP("🌐 Navigate"), false},
    {"browser_click", I18N_NOOP("🌐 Click"), false},             {"browser_type", I18N_NOOP("🌐 Type"), false},
    {"browser_hover", I18N_NOOP("🌐 Hover"), false},             {"browser_drag", I18N_NOOP("🌐 Drag"), false},
    {"browser_handle_dialog", I18N_NOOP("🌐 Handle dialog"), false}, {"browser_evaluate", I18N_NOOP("🌐 Run"), false},
    {"browser_tabs", I18N_NOOP("🌐 Tabs"), true},                {"browser_request_takeover", I18N_NOOP("🌐 User takeover"), false},
    {"browser_select_option", I18N_NOOP("🌐 Select"), false},    {"browser_press_key", I18N_NOOP("🌐 Press key"), false},
    {"browser_wait_for", I18N_NOOP("🌐 Wait"), true},            {"browser_download_resources", I18N_NOOP("🌐 Download"), false},
    {"browser_navigate_back", I18N_NOOP("🌐 Go back"), false},   {"browser_console_messages", I18N_NOOP("🌐 Console"), false},
    {"browser_clipboard", I18N_NOOP("Clipboard"), false},
};

// The pointer refers into the static table and stays valid for the whole run; an unknown name
// gives null, which callers have to test.
const ToolInfo* infoFor(const QString& name)
{
    for (const ToolInfo& info : kTools)
        if (name == QLatin1String(info.name))
            return &info;
    return nullptr;
}

// Serves as the key of failures_, so a failure is found again only if the input later serialises
// to the same text.
QString inputKey(const Json& input)
{
    return toJsonText(input);
}

} // namespace

namespace browser_tool_input {

// An explicit null is treated like a missing key, since models often send null for parameters they
// do not use. The object test comes first because indexing another JSON type by key would throw.
bool present(const Json& input, const char* key)
{
    return input.is_object() && input.contains(key) && !input[key].is_null();
}

// Differs from present in that a key set to null counts.
bool given(const Json& input, const char* key)
{
    return input.is_object() && input.contains(key);
}

QString str(const Json& input, const char* key)
{
    return jsonString(input, key);
}

// Demands a real boolean: the string true or the number 1 gives false, so a flag is not switched
// on by a loosely typed value.
bool isTrue(const Json& input, const char* key)
{
    return present(input, key) && input[key].is_boolean() && input[key].get<bool>();
}

// Gives no value for a missing, non-string or blank parameter, which lets titleParameter move on
// to the next candidate.
std::optional<QString> clip(const Json& input, const char* key, int n)
{
    if (!present(input, key) || !input[key].is_string())
        return std::nullopt;
    const QString x = str(input, key).trimmed();
    if (x.isEmpty())
        return std::nullopt;
    // The ellipsis comes on top of the limit: with n = 24, a text of 30 units becomes 24 plus the
    // ellipsis, 25 in all, and one of exactly 24 stays whole. Lengths are UTF-16 units.
    return x.size() > n ? x.left(n) + QString::fromUtf8("…") : x;
}

// A string is returned bare, because its JSON text would carry quotes and escapes into the message
// shown to the user.
QString valueText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return toJsonText(value);
}

} // namespace browser_tool_input

using namespace browser_tool_input;

// The name comes before the permission scope, as in makeBrowserAgentTool. Both are QStrings, so
// swapped arguments would still compile.
BrowserAgentTool::BrowserAgentTool(QString name, QString permissionScope, std::shared_ptr<BrowserAgentService> service, QString owner)
    : permissionScope_(std::move(permissionScope)), name_(std::move(name)), service_(std::move(service)), owner_(std::move(owner))
{
}

// Names the service operation a tool is judged as. The two mappings match what dispatch passes to
// perform for the same tools, so the permission lookup and the action speak of one operation; keep
// them in step.
QString BrowserAgentTool::operationName() const
{
    if (name_ == QLatin1String("browser_press_key"))
        return QStringLiteral("browser_type");
    if (name_ == QLatin1String("browser_navigate_back"))
        return QStringLiteral("browser_navigate");
    return name_;
}

// The same words for each tool of the family, so a search by topic finds them together.
std::optional<QString> BrowserAgentTool::searchHint() const
{
    return QStringLiteral("browser page web accessibility navigation click input screenshot");
}

// The text for the model is made of a sentence or more for the tool itself plus the rules the
// family shares. Both parts are built once and kept in statics.
QString BrowserAgentTool::description() const
{
    static const QHash<QString, QString> operations{
        {QStringLiteral("browser_open_page"), QStringLiteral("Open a page in the integrated browser or request sharing of an existing page.")},
        {QStringLiteral("browser_snapshot"),
         QStringLiteral("Read a shared browser page. view=snapshot (default) returns the accessibility tree and state; view=map returns a compact "
                        "layout index (regions, bounds, image and control counts, loading state) without page text. Use map first on long pages, "
                        "then read a region or target an element.")},
        {QStringLiteral("browser_take_screenshot"),
         QStringLiteral("Capture the viewport as JPEG by default, a target element when ref/selector is supplied, or the screen-layout document "
                        "with fullPage. fullPage cannot be combined with ref/selector and is capped at 32 megapixels. type and scale are not "
                        "supported.")},
        {QStringLiteral("browser_navigate"), QStringLiteral("Navigate a shared browser page to a URL, back, forward, or reload.")},
        {QStringLiteral("browser_click"),
         QStringLiteral("Click an element on a browser page. Waits for the target to become actionable (visible, enabled, still, not covered). "
                        "A removed or replaced target is refused; read the page again and choose its current ref. A look-alike never inherits "
                        "approval.")},
        {QStringLiteral("browser_type"),
         QStringLiteral("Type text or press a key in a shared browser page. Text input with an explicit target focuses it and replaces its "
                        "contents; without a target, text is inserted at the current focused selection. key takes precedence over text; submit "
                        "sends Enter after text. Input dispatch does not confirm that the page saved the change.")},
        {QStringLiteral("browser_hover"), QStringLiteral("Hover over an element in a browser page. Waits for the target to become actionable first.")},
        {QStringLiteral("browser_drag"), QStringLiteral("Drag an element to another element in a browser page.")},
        {QStringLiteral("browser_handle_dialog"),
         QStringLiteral("Accept or dismiss a pending modal (alert/confirm/prompt), or select files in a real pending file chooser. Uploads "
                        "require explicit file approval and unchanged file hashes, obey input file type restrictions, and are limited to 20 files "
                        "/ 20 MB. Directory and child-frame choosers require user takeover.")},
        {QStringLiteral("browser_evaluate"),
         QStringLiteral("Execute JavaScript statements in an async function body in the isolated page context, not a function expression. Pass "
                        "code such as \"window.scrollBy(0, 2000); return {scrollY: window.scrollY};\". Do NOT pass \"() => { ... }\": it only "
                        "defines a function and never runs its body. Use return for extracted data; inspect the returned value and page state "
                        "before claiming an action succeeded.")},
        {QStringLiteral("browser_select_option"), QStringLiteral("Select one or more options in a native <select> element, firing input/change.")},
        {QStringLiteral("browser_press_key"), QStringLiteral("Press a key or key combination, such as Enter, Tab or Meta+a, in the page.")},
        {QStringLiteral("browser_download_resources"),
         QStringLiteral("Download page images by index into the sandbox. Indices come from browser_snapshot view=resources; never retype URLs. "
                        "Reports per-item success or failure, including HTTP status and any Retry-After. A 403/429 pauses further requests to "
                        "that resource origin; retrying during the cooldown sends nothing.")},
        {QStringLiteral("browser_navigate_back"), QStringLiteral("Go back in the page history. Failures are reported, not retried.")},
        {QStringLiteral("browser_console_messages"),
         QStringLiteral("Return captured page errors (bounded, most recent last). Does not intercept or alter website console methods.")},
        {QStringLiteral("browser_clipboard"),
         QStringLiteral("Read or write system clipboard text, copy the current page selection, or paste supplied text into the focused page "
                        "target. write/paste require text and replace the clipboard; paste does not reuse existing clipboard contents. read/copy "
                        "do not accept text. copy reads only a newly changed clipboard and may return empty text. Text only, at most 1 MB, with "
                        "explicit approval except in effective Bypass. Paste dispatch does not confirm that the page saved the change.")},
        {QStringLiteral("browser_wait_for"),
         QString::fromUtf8("Wait for exactly one condition: page text appears, a ref/selector reaches a state (visible, hidden or enabled), or "
                           "the page URL matches url/urlPrefix. Returns matched or timedOut plus the page state; matched only means the "
                           "condition holds — not that loading finished or a business step succeeded — and a timeout does not prove the page "
                           "failed.")},
        {QStringLiteral("browser_tabs"), QStringLiteral("List browser pages shared with the agent.")},
        {QStringLiteral("browser_request_takeover"), QStringLiteral("Ask the user to take over a browser page and wait for completion.")},
    };
    // Begins with a space because it is appended straight to the tool's own text.
    static const QString family = QStringLiteral(
        " These tools operate the integrated browser only. pageId is a stable tab identity; element refs are snapshot-scoped and must not be "
        "reused after navigation. Neither is an MCP tab index or ref. Continue reading, acting and checking the same page with this tool "
        "family; switching tools does not transfer the page or its login state. UI foreground is not necessarily this conversation's target.");
    const auto it = operations.constFind(name_);
    // An unknown name throws here, while userFacingName and readOnly tolerate one.
    if (it == operations.constEnd())
        throw StateError(QStringLiteral("Unknown browser tool"));
    return *it + family;
}

// Only scripts carry a description worth showing beside the title, cut after 40 units; the other
// tools return an empty string, not a missing value.
std::optional<QString> BrowserAgentTool::renderToolUseMessage(const Json& input, bool) const
{
    if (name_ != QLatin1String("browser_evaluate"))
        return QString();
    return clip(input, "description", 40).value_or(QString());
}

std::optional<QString> BrowserAgentTool::getActivityDescription(const Json& input) const
{
    return userFacingName(input) + QLatin1Char(' ') + renderToolUseMessage(input).value_or(QString());
}

// Chooses how a card presents the result; tools not named here, clicks and typing among them, get
// the normal form.
ToolDisplayKind BrowserAgentTool::displayKind() const
{
    if (name_ == QLatin1String("browser_tabs") || name_ == QLatin1String("browser_download_resources") ||
        name_ == QLatin1String("browser_console_messages"))
        return ToolDisplayKind::list;
    if (name_ == QLatin1String("browser_snapshot"))
        return ToolDisplayKind::read;
    if (name_ == QLatin1String("browser_wait_for"))
        return ToolDisplayKind::search;
    return ToolDisplayKind::normal;
}

// Builds the properties for the current name and then wraps them in one object schema. Tools
// without a branch, such as browser_navigate_back and browser_console_messages, take the pageId
// alone, and browser_tabs takes nothing.
Json BrowserAgentTool::parametersSchema() const
{
    Json p = Json::object();
    Json required = Json::array();
    // Listing pages and opening one are the two calls made before a pageId is known.
    const bool hasPageId = name_ != QLatin1String("browser_tabs") && name_ != QLatin1String("browser_open_page");
    if (hasPageId) {
        p["pageId"] = text(kPageIdDescription);
        // A snapshot may name several pages through pageIds instead, so the pageId cannot be
        // demanded there.
        if (name_ != QLatin1String("browser_snapshot"))
            required.push_back("pageId");
    }
    // Works on the same array as the pageId above, so required keys of a branch are added after
    // it.
    const auto req = [&](const char* key) { required.push_back(key); };
    const QString& n = name_;
    if (n == QLatin1String("browser_open_page")) {
        p["url"] = text("A full http://, https:// or file:/// URL. Omit to ask the user to share an existing page.");
        p["forceNew"] = flag("Open a new page even when a similar shared page exists.");
    } else if (n == QLatin1String("browser_snapshot")) {
        // The list takes 1 to 8 different pages. dispatch lets it win over a pageId and passes
        // along the view but none of the region or paging values.
        p["pageIds"] = {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 8}, {"uniqueItems", true},
                        {"description", "Read 1–8 shared pages concurrently, returning one result per page in this order. Mutually exclusive with pageId. "
                                        "Batch reads do not accept region or paging options; reread a returned pageId individually to continue."}};
        p["view"] = stringEnum({"snapshot", "map", "resources", "network"}, "snapshot",
                               "snapshot = bounded accessibility tree; map = regions with refs; resources = indexed images; network = passive "
                               "request/status/timing/failure observations with explicit platform coverage. Network indices are not image download indices.");
        p["ref"] = text("Read only this region or element. Copy a current snapshot/map ref.");
        p["selector"] = text("Read one unique CSS target; ref takes precedence.");
        // The upper bound is the largest 32-bit signed integer.
        p["offset"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}, {"default", 0},
                       {"description", "Line offset to continue a previous snapshot. documentId/snapshotVersion are optional: without them the read "
                                       "continues from the last page delivered on this pageId, and restarts from the top if the page changed meanwhile."}};
        p["maxLines"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"default", 300}};
        p["maxChars"] = {{"type", "integer"}, {"minimum", 2000}, {"maximum", 24000}, {"default", 12000}};
        p["documentId"] = text("Optional: the documentId printed in a previous paged result.");
        p["snapshotVersion"] = text("Optional: the snapshotVersion printed in a previous paged result. Never reuse one from a different result.");
    } else if (n == QLatin1String("browser_take_screenshot")) {
        p["ref"] = text("Optional element reference to capture.");
        p["selector"] = text("Optional unique CSS selector; ref takes precedence.");
        p["element"] = text("Human-readable target description.");
        p["scrollIntoViewIfNeeded"] = flag("Scroll the element into view before capturing it.");
        p["fullPage"] = flag("Capture the screen-layout document instead of the viewport. Cannot be combined with ref/selector. Capped at 32 megapixels.");
    } else if (n == QLatin1String("browser_navigate")) {
        p["type"] = stringEnum({"url", "back", "forward", "reload"}, "url");
        // That the address is needed for one type but not for back or reload cannot be said in the
        // flat required list, so the description says it.
        p["url"] = text("Full URL; required when type is url.");
    } else if (n == QLatin1String("browser_click")) {
        // The description of the target is demanded while ref, selector, role and name stay
        // optional, since there are several ways to point at an element.
        req("element");
        p["element"] = text("Human-readable description of the target element.");
        p["ref"] = text("Exact element reference from the latest snapshot.");
        p["selector"] = text("A unique CSS selector; ref takes precedence.");
        p["role"] = text("ARIA role of the target (button, link, textbox...). Only used when ref and selector are absent, and only with a unique match.");
        p["name"] = text("Accessible name of the target, matched exactly. Used together with role; two elements sharing role and name are refused.");
        p["dblClick"] = flag("Perform a double-click.");
        p["button"] = stringEnum({"left", "right", "middle"}, "left");
    } else if (n == QLatin1String("browser_type")) {
        p["text"] = text("Text to type. With a target, replaces existing text; without a target, types into the focused field.");
        p["submit"] = flag("Press Enter after typing text.");
        p["key"] = text("Key combination such as Enter, Tab, Shift+ArrowLeft, Control+c or Meta+a. key takes precedence over text.");
        p["ref"] = text("Target element reference.");
        p["selector"] = text("Unique CSS selector; ref takes precedence.");
        p["role"] = text("ARIA role of the target field. Only used without ref/selector, unique match only.");
        p["name"] = text("Accessible name, exact match. Used with role; ambiguity is refused.");
        p["element"] = text("Human-readable description of the target.");
    } else if (n == QLatin1String("browser_hover")) {
        req("element");
        p["element"] = text("Human-readable description of the target element.");
        p["ref"] = text("Exact element reference from the latest snapshot.");
        p["selector"] = text("A unique CSS selector; ref takes precedence.");
        p["role"] = text("ARIA role of the target. Only used without ref/selector, unique match only.");
        p["name"] = text("Accessible name, exact match. Used with role; ambiguity is refused.");
    } else if (n == QLatin1String("browser_drag")) {
        // Both ends need a description; each end may be located by a ref or a selector.
        req("fromElement");
        req("toElement");
        p["fromElement"] = text("Human-readable description of the source.");
        p["toElement"] = text("Human-readable description of the destination.");
        p["fromRef"] = text("Source element reference.");
        p["fromSelector"] = text("Unique source CSS selector.");
        p["toRef"] = text("Destination element reference.");
        p["toSelector"] = text("Unique destination CSS selector.");
    } else if (n == QLatin1String("browser_handle_dialog")) {
        p["accept"] = flag("Accept (true) or dismiss (false) the pending modal.");
        p["promptText"] = text("Text for an accepted prompt.");
        // An empty array has a meaning of its own, dismissing the chooser, so it is not the same
        // as leaving the parameter out.
        p["selectFiles"] = stringList("Readable absolute file paths, or an empty array to dismiss. Cannot be combined with modal parameters.");
    } else if (n == QLatin1String("browser_evaluate")) {
        p["description"] = text("Short, concrete description of what this script does in the user's language, e.g. \"提取商品规格\". Used as the script "
                                "card title; keep it under ~30 characters and do not restate parameters.");
        p["code"] = text("JavaScript statements executed inside an async function. Do not wrap them in an uncalled arrow/function expression. Example: "
                         "window.scrollBy(0, 2000); return {scrollY: window.scrollY}; For extraction: return {title: document.title}; document/window "
                         "are available, but no Playwright page object. A missing return produces null, not evidence of success.");
        // Neither this nor code is listed as required, because a call gives one or the other: code
        // starts a run and the id continues one.
        p["deferredResultId"] = text("ID returned by a previous run. Omit code to keep waiting for that exact execution; deferredResultId takes precedence.");
        p["timeoutMs"] = timeoutMs("Maximum wait in milliseconds. Timeout does not undo script side effects; do not blindly retry.");
        p["resultMode"] = resultMode();
    } else if (n == QLatin1String("browser_request_takeover")) {
        req("reason");
        p["reason"] = text("Explain what the user needs to do, such as signing in or completing human verification.");
    } else if (n == QLatin1String("browser_select_option")) {
        p["element"] = text("Human-readable description of the select element.");
        p["ref"] = text("Target element reference.");
        p["selector"] = text("Unique CSS selector; ref takes precedence.");
        // Single and multiple values are separate parameters, and dispatch forwards whichever is
        // present.
        p["value"] = text("Single option value to select.");
        p["values"] = stringList("Multiple option values for a multi-select.");
    } else if (n == QLatin1String("browser_press_key")) {
        req("key");
        p["key"] = text("Key combination such as Enter, Tab, Escape, Shift+ArrowLeft, Control+c or Meta+a.");
        p["ref"] = text("Target element reference; omit to use the focused element.");
        p["selector"] = text("Unique CSS selector; ref takes precedence.");
        p["element"] = text("Human-readable description of the target.");
    } else if (n == QLatin1String("browser_wait_for")) {
        // The conditions are alternatives, so none of them is required in the schema and the
        // tool's description states that exactly one is to be given.
        p["text"] = text("Wait until this text appears on the page.");
        p["ref"] = text("Wait until this element reaches state (default visible).");
        p["selector"] = text("Unique CSS selector; ref takes precedence.");
        p["state"] = stringEnum({"visible", "hidden", "enabled"}, "visible",
                                "Target state for ref/selector only. hidden = absent from the DOM or not visible. enabled = present, visible and neither "
                                "natively :disabled nor aria-disabled=true; it does not prove the element is unobstructed or clickable.");
        p["url"] = text("Wait until the page URL exactly equals this value.");
        p["urlPrefix"] = text("Wait until the page URL starts with this value.");
        p["timeoutMs"] = timeoutMs(nullptr);
        p["resultMode"] = resultMode();
    } else if (n == QLatin1String("browser_download_resources")) {
        req("indices");
        // The bounds are those of a non-negative int, the type dispatch stores the indices in.
        p["indices"] = {{"type", "array"}, {"items", {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}}}, {"description", "Indices from browser_snapshot view=resources."}};
    } else if (n == QLatin1String("browser_clipboard")) {
        req("action");
        p["action"] = {{"type", "string"}, {"enum", {"read", "write", "copy", "paste"}}};
        p["text"] = text("Required for write/paste, forbidden for read/copy. For paste, provide the exact plain text to insert; it does not use existing "
                         "clipboard contents. Up to 1 MB; paste replaces the clipboard and sends it to the current page focus.");
    }
    // Closed to unknown keys, so a parameter has to be listed above before a model can use it. The
    // internal keys, such as the permission scope, are added later by the code and are left out on
    // purpose of this list.
    Json schema = {{"type", "object"}, {"properties", p}, {"required", required}, {"additionalProperties", false}};
    // Whether text is needed depends on the action, which a single required list cannot express:
    // write and paste match just the branch that demands text, read and copy match the other.
    if (n == QLatin1String("browser_clipboard")) {
        Json readOrCopy = {{"properties", {{"action", {{"enum", {"read", "copy"}}}}}}};
        Json writeOrPaste = {{"properties", {{"action", {{"enum", {"write", "paste"}}}}}}, {"required", {"text"}}};
        schema["anyOf"] = Json::array({readOrCopy, writeOrPaste});
    }
    return schema;
}

// Asked of the platform in the context, whereas BrowserAgentFeature tests the detected host before
// it makes the tools.
bool BrowserAgentTool::isEnabled(const CapabilityContext& capabilityContext) const
{
    return isDesktopPlatform(capabilityContext.platform);
}

// In a headless session the two tools that may turn to the user, sharing a page and taking one
// over, are withheld; the rest stay, as they work on pages already shared.
bool BrowserAgentTool::isActive(const SessionToolContext& context) const
{
    return !context.isHeadless || (name_ != QLatin1String("browser_open_page") && name_ != QLatin1String("browser_request_takeover"));
}

// Gives the title in its source language, ready for translation where it is drawn. A name not in
// the table comes back unchanged.
QString BrowserAgentTool::staticUserFacingName(const QString& toolName)
{
    const ToolInfo* info = infoFor(toolName);
    return info ? QString::fromUtf8(info->title) : toolName;
}

std::optional<QString> BrowserAgentTool::clippedArgument(const Json& input, const char* key, int n)
{
    return clip(input, key, n);
}

// Picks the one parameter that best tells calls apart, trying element, url, selector and key in
// that order. No value means the card shows the bare title.
std::optional<QString> BrowserAgentTool::titleParameter(const QString& toolName, const Json& input)
{
    // Shows the action and stops there, so clipboard text does not get into the title.
    if (toolName == QLatin1String("browser_clipboard"))
        return clip(input, "action", 24);
    if (std::optional<QString> element = clip(input, "element", 24))
        return element;
    if (present(input, "url") && input["url"].is_string() && !str(input, "url").trimmed().isEmpty()) {
        const QUrl url(str(input, "url").trimmed(), QUrl::StrictMode);
        // A web address is shortened to its host, which leaves paths and query strings out of the
        // title. Text without a scheme, such as docs/page, is shown as typed, cut after 28 units.
        return url.isValid() && !url.scheme().isEmpty() ? url.host() : clip(input, "url", 28).value_or(QString());
    }
    if (std::optional<QString> selector = clip(input, "selector", 24))
        return selector;
    return clip(input, "key", 24);
}

// A click whose element is Save button is titled with the base title followed by (Save button) in
// brackets.
QString BrowserAgentTool::userFacingName(const Json& input) const
{
    // Returned before the title is composed, so an unknown tool shows its raw name without a
    // detail.
    if (!infoFor(name_))
        return name_;
    const QString base = staticUserFacingName(name_);
    if (name_ == QLatin1String("browser_evaluate")) {
        const std::optional<QString> summary = getToolUseSummary(input);
        // For a script its own description replaces the title instead of following it in brackets;
        // without one the base title is used.
        return summary && !summary->isEmpty() ? *summary : base;
    }
    const std::optional<QString> title = titleParameter(name_, input);
    if (!title)
        return base;
    // The brackets are the interface language's: full-width ones belong to Chinese text.
    return I(QStringLiteral("{name} ({detail})"), {{QStringLiteral("name"), base}, {QStringLiteral("detail"), *title}});
}

// Gives the same 40-unit text as renderToolUseMessage, and userFacingName relies on it for
// scripts; for other tools it is empty.
std::optional<QString> BrowserAgentTool::getToolUseSummary(const Json& input) const
{
    if (name_ != QLatin1String("browser_evaluate"))
        return QString();
    return clip(input, "description", 40).value_or(QString());
}

// An unknown name counts as not read-only, so effect() then reports changes, the stricter of the
// two answers.
bool BrowserAgentTool::readOnly() const
{
    const ToolInfo* info = infoFor(name_);
    return info && info->readOnly;
}

// A page action acts on the page the user shared; its own mandatory check asks for what leaves it.
ToolEffect BrowserAgentTool::effect() const { return readOnly() ? ToolEffect::reads : ToolEffect::changes; }

// Refines readOnly() by input: the table answers for the tool as a whole, this for the single
// call.
bool BrowserAgentTool::isReadOnlyCall(const Json& input) const
{
    if (readOnly())
        return true;
    if (name_ == QLatin1String("browser_clipboard"))
        return str(input, "action") == QLatin1String("read");
    if (name_ == QLatin1String("browser_evaluate"))
        return present(input, "deferredResultId");
    return false;
}

// Names the calls that may run beside others. The list is separate from the read-only flag: a
// screenshot is read-only in kTools but is not in it.
bool BrowserAgentTool::isConcurrencySafe(const Json&) const
{
    return name_ == QLatin1String("browser_snapshot") || name_ == QLatin1String("browser_wait_for") || name_ == QLatin1String("browser_tabs") ||
           name_ == QLatin1String("browser_console_messages");
}

bool BrowserAgentTool::isDestructive(const Json& input) const
{
    // The target is looked up with the mapped operation and the scoped input, the same pair that
    // perform gets when the action runs. Without a service, or without a target, the answer is
    // false.
    const std::shared_ptr<const BrowserPermissionTarget> target = service_ ? service_->permissionFor(operationName(), scoped(input)) : nullptr;
    return target && target->sensitive;
}

// Tests the type as well as the presence, since get would throw on a value that is not a boolean.
bool BrowserAgentTool::isResultTruncated(const Json& resultMap) const
{
    return resultMap.is_object() && resultMap.contains("truncated") && resultMap["truncated"].is_boolean() && resultMap["truncated"].get<bool>();
}

// Prepares the input for the service: a copy, so the caller's Json and the keys made from it stay
// as they were.
Json BrowserAgentTool::scoped(const Json& input) const
{
    // Input that is not an object becomes an empty one, as keys can be set on an object but not on
    // an array or a string.
    Json copy = input.is_object() ? input : Json::object();
    // Written after the copy, so a value the model sent under this key is replaced by the
    // conversation's own scope.
    copy["_permission_scope"] = permissionScope_;
    // Going back is a navigation to the address before this one, judged as one.
    if (name_ == QLatin1String("browser_navigate_back"))
        copy["type"] = "back";
    return copy;
}

// Tells whether a page action would touch the clipboard by way of a mouse button or a key chord. A
// value makes dispatch demand a clipboard approval; no value lets the action through without one.
std::optional<QString> BrowserAgentTool::clipboardChordOf(const Json& input) const
{
    // A middle click pastes the primary selection where it lands.
    if (name_ == QLatin1String("browser_click"))
        return str(input, "button") == QLatin1String("middle") ? std::optional<QString>(QStringLiteral("middle")) : std::nullopt;
    // Other tools send no keys, so they have no chord to look for.
    if (name_ != QLatin1String("browser_type") && name_ != QLatin1String("browser_press_key"))
        return std::nullopt;
    // Typing plain text has no key parameter and needs no clipboard approval.
    if (!present(input, "key") || !input["key"].is_string())
        return std::nullopt;
    return browserClipboardChord(str(input, "key"));
}

// Ties an approval to one exact request: the tool use, the agent, the scope, the page, the action
// and the text. Changing one of them, for instance the text to paste, gives another key and the
// approval is not found.
QString BrowserAgentTool::clipboardKey(const Json& input) const
{
    const auto opt = [](const std::optional<QString>& v) { return v ? Json(*v) : Json(nullptr); };
    // Missing fields become null and keep their place in the array. As JSON text also quotes each
    // value, two different requests cannot run together into the same key.
    const auto field = [&](const char* key) { return given(input, key) ? input[key] : Json(nullptr); };
    return toJsonText(Json::array({opt(currentToolUseId()), opt(currentToolAgentId()), permissionScope_, field("pageId"), field("action"), field("text")}));
}

// Runs one call from validation to outcome. Only a BrowserAgentException is recorded for
// observeDispatchFailure; other exceptions pass through untouched.
Task<ToolOutcome> BrowserAgentTool::executeCall(Json input)
{
    // Comes first, so invalid parameters are refused before an approval is taken or the page is
    // touched.
    const ToolValidation validation = co_await validateInput(input);
    if (!validation.isValid)
        throw ToolArgumentError(validation.message.value_or(QStringLiteral("Invalid browser parameters.")));
    // The signal of this call is preferred to the one of the surrounding tool run. If neither
    // exists a default one is used, so the code below need not test for null.
    std::shared_ptr<AbortSignal> signalPtr = currentToolCallAbortSignal();
    if (!signalPtr)
        signalPtr = currentToolAbortSignal();
    const AbortSignal signal = signalPtr ? *signalPtr : AbortSignal();
    // Taken from the input as it came in. dispatch adds keys to its own copy, and a key made from
    // that would not match the one observeDispatchFailure computes.
    const QString key = inputKey(input);
    try {
        Task<std::function<Task<void>()>> approving = takeUploadApproval(input);
        // The function obtained here is handed on to perform, so the check of the files belongs to
        // the action itself and not just to this moment.
        const std::function<Task<void>()> verifyUpload = co_await std::move(approving);
        // A cancellation may arrive while the approval is awaited, and this test stops the call
        // before the page is acted on.
        if (signal.isAborted())
            throw BrowserAgentException(QStringLiteral("Interrupted"), QStringLiteral("The browser operation was interrupted."));
        // Takes a path of its own because its outcome carries an extra message with the image,
        // while dispatch returns plain data.
        if (name_ == QLatin1String("browser_take_screenshot")) {
            Task<ToolOutcome> capturing = screenshot(input, signal);
            co_return co_await std::move(capturing);
        }
        Task<Json> dispatching = dispatch(input, signal, verifyUpload);
        Json data = co_await std::move(dispatching);
        co_return ToolOutcome::fromData(std::move(data));
    } catch (const BrowserAgentException& e) {
        // Kept because the rethrown exception reaches the caller as an error, and the structured
        // fields would otherwise have to be recovered from its text.
        failures_.insert(key, e.result());
        // Caps the store at 64 entries, for failures that are never collected: the insert that
        // makes 65 removes one.
        if (failures_.size() > 64)
            failures_.erase(failures_.begin());
        throw;
    }
}

// Maps the tool name to a service call. Special cases return early, the clipboard check stands
// before the key actions, and what is left, such as clicks, hovers and scripts, ends in the common
// perform call at the bottom.
Task<Json> BrowserAgentTool::dispatch(Json input, AbortSignal signal, std::function<Task<void>()> verifyUpload)
{
    const QString n = name_;
    const QString pageId = str(input, "pageId");
    // Handed over as a function, so the service can ask again when it acts; userApproved on the
    // next line is a value fixed at the start.
    const auto bypass = [] { return currentToolBypassApproved(); };
    const bool userApproved = currentToolUserApproved();
    if (n == QLatin1String("browser_tabs"))
        co_return service_->listPages();
    if (n == QLatin1String("browser_console_messages"))
        co_return service_->consoleMessages(pageId);
    if (n == QLatin1String("browser_open_page")) {
        // A null url is passed as no value, which is the request to have the user share an
        // existing page.
        std::optional<QString> url = present(input, "url") ? std::optional<QString>(str(input, "url")) : std::nullopt;
        Task<Json> opening = service_->openPage(isTrue(input, "forceNew"), url, signal, permissionScope_);
        co_return co_await std::move(opening);
    }
    if (n == QLatin1String("browser_snapshot")) {
        // The list is looked at before the single pageId, so a call that has both reads the list.
        if (present(input, "pageIds") && input["pageIds"].is_array()) {
            QStringList ids;
            for (const Json& id : input["pageIds"])
                ids << QString::fromStdString(id.get<std::string>());
            Task<Json> reading = service_->readPages(ids, permissionScope_, signal, present(input, "view") ? str(input, "view") : QStringLiteral("snapshot"));
            co_return co_await std::move(reading);
        }
        const QString view = str(input, "view");
        // A missing or unknown view falls to the last case and gives the plain snapshot.
        const BrowserPageView pageView = view == QLatin1String("map")         ? BrowserPageView::map
                                         : view == QLatin1String("resources") ? BrowserPageView::resources
                                         : view == QLatin1String("network")   ? BrowserPageView::network
                                                                               : BrowserPageView::snapshot;
        Json args = Json::object();
        // Copies just the region and paging keys that hold a value, so nulls do not reach the
        // service as if they were set.
        for (const char* k : {"ref", "selector", "offset", "maxLines", "maxChars", "documentId", "snapshotVersion"})
            if (present(input, k))
                args[k] = input[k];
        Task<Json> reading = service_->readPage(pageId, permissionScope_, signal, pageView, args);
        co_return co_await std::move(reading);
    }
    if (n == QLatin1String("browser_request_takeover")) {
        Task<Json> asking = service_->requestTakeover(pageId, str(input, "reason"), permissionScope_, signal);
        co_return co_await std::move(asking);
    }
    if (n == QLatin1String("browser_select_option")) {
        Json request = Json::object();
        // The scope and approval go as separate arguments here, so the request holds nothing but
        // the target and the values.
        for (const char* k : {"ref", "selector", "value", "values"})
            if (present(input, k))
                request[k] = input[k];
        Task<Json> selecting = service_->selectOption(pageId, request, permissionScope_, signal, userApproved, bypass);
        co_return co_await std::move(selecting);
    }
    if (n == QLatin1String("browser_wait_for")) {
        Json args = input;
        // The service gets a whole number in each case: 1500.7 is cut to 1500, and a missing or
        // non-numeric value becomes 5000, the default in the schema.
        args["timeoutMs"] = present(input, "timeoutMs") && input["timeoutMs"].is_number() ? static_cast<qint64>(input["timeoutMs"].get<double>()) : 5000;
        Task<Json> waiting = service_->waitFor(pageId, args, str(input, "resultMode") == QLatin1String("compact"), permissionScope_, signal);
        co_return co_await std::move(waiting);
    }
    if (n == QLatin1String("browser_navigate_back")) {
        // The input is built anew from the page and the direction, so other keys in the call do
        // not travel along.
        Task<Json> going = service_->perform(QStringLiteral("browser_navigate"), scoped(Json{{"pageId", pageId}, {"type", "back"}}), bypass, signal, userApproved);
        co_return co_await std::move(going);
    }
    // Reached by clicks, typing and key presses among others; browser_clipboard has no chord and
    // makes its own check further down.
    if (clipboardChordOf(input)) {
        // The approval was made for the clipboard as it stood: a change since then stops the key.
        const std::shared_ptr<const BrowserClipboardApproval> approval = clipboardApprovals_.take(clipboardKey(input));
        // Two things are needed together: an approval stored for this very request, and a call
        // that is approved by the user or runs in bypass. One without the other is refused.
        if (!approval || !(userApproved || bypass()))
            throw BrowserAgentException(QStringLiteral("ApprovalRequired"), QStringLiteral("Clipboard access requires fresh approval."));
        // The sequence number lets the service compare the clipboard at the time of the key with
        // the one that was approved.
        input["expectedClipboardSequence"] = approval->sequence;
    } else {
        // Removes a sequence number that came with the input, so the service sees one only when it
        // was taken from an approval.
        input.erase("expectedClipboardSequence");
    }
    if (n == QLatin1String("browser_press_key")) {
        // Sent as browser_type, the operation operationName gives for this tool, since that one
        // handles the key parameter.
        Task<Json> pressing = service_->perform(QStringLiteral("browser_type"), scoped(input), bypass, signal, userApproved);
        co_return co_await std::move(pressing);
    }
    if (n == QLatin1String("browser_clipboard")) {
        const QString ck = clipboardKey(input);
        // Taken out of the store rather than looked at, so repeating the call needs a new
        // approval.
        const std::shared_ptr<const BrowserClipboardApproval> approval = clipboardApprovals_.take(ck);
        if (!approval || !(currentToolUserApproved() || currentToolBypassApproved()))
            throw BrowserAgentException(QStringLiteral("ApprovalRequired"), QStringLiteral("Clipboard access requires fresh approval."));
        // The approval is put as a question the service can repeat, because it may no longer hold
        // after a wait.
        Task<Json> using_ = service_->clipboard(approval, scoped(input), [] { return currentToolUserApproved() || currentToolBypassApproved(); }, signal);
        co_return co_await std::move(using_);
    }
    if (n == QLatin1String("browser_download_resources")) {
        // An index no int holds is out of any list's range, and the service refuses it.
        QList<int> indices;
        if (present(input, "indices") && input["indices"].is_array())
            for (const Json& index : input["indices"])
                if (index.is_number()) {
                    const double value = index.get<double>();
                    // The range is tested before the cast, as converting a double outside the int
                    // range is undefined in C++. 3 stays 3, while 2147483648 and -5 both become
                    // -1, which keeps the place of the bad index in the list.
                    indices << (value >= 0 && value < 2147483648.0 ? int(value) : -1);
                }
        Task<Json> downloading = service_->downloadResources(pageId, indices, permissionScope_, signal);
        co_return co_await std::move(downloading);
    }
    // Used for the actions without a branch above; the upload check matters for
    // browser_handle_dialog, which is the tool that selects files.
    BrowserPerformOptions options;
    options.compact = str(input, "resultMode") == QLatin1String("compact");
    options.verifyUpload = std::move(verifyUpload);
    Task<Json> performing = service_->perform(n, scoped(input), bypass, signal, userApproved, options);
    co_return co_await std::move(performing);
}

// Captures the page, stores the JPEG as an asset and returns two parts: data that describes the
// capture in words and an extra message that carries the image.
Task<ToolOutcome> BrowserAgentTool::screenshot(Json input, AbortSignal signal)
{
    const QString pageId = str(input, "pageId");
    const bool fullPage = isTrue(input, "fullPage");
    Json overview;
    if (fullPage) {
        // Measured before the capture, and just for a full page; otherwise overview stays null and
        // is left out of the data.
        Task<Json> measuring = service_->pageMetrics(pageId, signal);
        overview = co_await std::move(measuring);
    }
    Task<QByteArray> capturing = service_->screenshot(scoped(input), signal);
    const QByteArray jpeg = co_await std::move(capturing);
    // Checked between capture and writing, so an interrupted call leaves no image file behind.
    if (signal.isAborted())
        throw BrowserAgentException(QStringLiteral("Interrupted"), QStringLiteral("Screenshot was interrupted."));
    // A fresh UUID per capture keeps a later screenshot from overwriting one that an earlier
    // message still refers to.
    const QStringList components{QStringLiteral("browser_screenshots"), QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg")};
    // The owner given at construction goes with the file, so it is stored for the account the tool
    // was made for.
    Task<QString> writing = service_->writeAsset(pageId, components, jpeg, signal, owner_);
    const QString path = co_await std::move(writing);
    const bool targeted = present(input, "ref") || present(input, "selector");
    Json data = {{"pageId", pageId}};
    // The last wording tells the model that an element label alone did not narrow the picture, as
    // a region is chosen by ref or selector.
    data["content"] = fullPage   ? "Full-page screen-layout JPEG attached."
                      : targeted ? "Element screenshot attached as a follow-up image."
                                 : "Viewport screenshot attached (no ref/selector was given, so the element label did not pick a region).";
    data["bytes"] = jpeg.size();
    // True in just one of the three cases: neither the full page nor a target was asked for.
    data["viewportOnly"] = !fullPage && !targeted;
    if (fullPage)
        data["overview"] = overview;
    ToolOutcome outcome = ToolOutcome::fromData(std::move(data));
    // The picture travels beside the data, so the JSON result stays small and holds the byte count
    // but not the bytes.
    ExtraMessage image;
    image.caption = QStringLiteral("<image:browser screenshot ") + pageId + QStringLiteral(">");
    image.isMeta = true;
    ChatImageRef ref;
    ref.index = 0;
    // fromLocalFile turns the path into a proper file URL, including drive letters on Windows; a
    // bare path would not parse as one.
    ref.sourceUrl = QUrl::fromLocalFile(path).toString();
    image.photoRefs = QList<ChatImageRef>{ref};
    outcome.extraMessages << image;
    co_return outcome;
}

// Completes the error map of a failed call with the fields executeCall stored, adds a text for the
// user and passes on a waiting metric. The input has to be the one the call was made with, since
// both lookups start from it.
void BrowserAgentTool::observeDispatchFailure(const Json& input, Json& failureMap)
{
    // Taking the entry removes it, so a later failure of an identical call does not pick up old
    // details.
    const std::optional<Json> stored = failures_.contains(inputKey(input)) ? std::optional<Json>(failures_.take(inputKey(input))) : std::nullopt;
    QString errorText;
    if (stored) {
        // Stored fields replace those already in the map, except ok, which keeps the value the
        // caller set.
        for (auto it = stored->begin(); it != stored->end(); ++it)
            if (it.key() != "ok")
                failureMap[it.key()] = it.value();
        // Code and message are joined for userFacingError: ApprovalRequired and Clipboard access
        // requires fresh approval. become one text with a colon between them.
        errorText = jsonString(*stored, "error") + QStringLiteral(": ") + jsonString(*stored, "message");
    } else if (present(failureMap, "message")) {
        // Without a stored failure the map itself is the source, the message first and the error
        // when there is no message.
        errorText = valueText(failureMap["message"]);
    } else if (present(failureMap, "error")) {
        errorText = valueText(failureMap["error"]);
    }
    // With no text from either source the key is not set, rather than set to an empty message.
    if (!errorText.isEmpty())
        failureMap["userMessage"] = userFacingError(errorText);
    // The call's metric now waits on the error map, which is what the model's text is made of.
    if (std::optional<BrowserPendingMetric> metric = failureMetrics_.take(input))
        pendingMetrics_.put(failureMap, std::move(*metric));
}

// Has the signature of BrowserToolFactory, which is how BrowserAgentFeature takes it. It does not
// check the name; an unknown one shows up when description() is asked for.
std::shared_ptr<AiTool> makeBrowserAgentTool(const QString& name, const QString& scope, std::shared_ptr<BrowserAgentService> service, const QString& owner)
{
    return std::make_shared<BrowserAgentTool>(name, scope, std::move(service), owner);
}

} // namespace tallisk
