/*
 * Works out what a tool's card says: a header from the call and a result line from the outcome,
 * either of which can be withheld by returning nullopt. Both functions look the tool up by name
 * first, and the lookup copes with sources that are not set. A failed result is sorted by its
 * error code into special answers, ordinary errors and refusals, with the tool's own builder asked
 * before the generic text. Other results go to the builder, and without one no result line is
 * made.
 */
#include "app/dodedov_chat/cards/tool_card_resolver.h"

#include "app/state/tool_cards/tool_card_builder.h"
#include "tool_registry.h"
#include "tools/tool_names.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

std::shared_ptr<AiTool> findTool(const ToolCardSources& s, const QString& name)
{
    return s.registry ? s.registry->lookup(name) : nullptr;
}

const ToolCardBuilder* builderOf(const ToolCardSources& s, const QString& name)
{
    return s.cardBuilder ? s.cardBuilder(name) : nullptr;
}

// The tool may be null here: the name alone can mark a browser tool, so a failure from an
// unregistered one still reaches the browser failure card.
bool isBrowser(const std::shared_ptr<AiTool>& tool, const QString& name)
{
    return (tool && tool->isBrowserTool()) || ToolNames::isBrowserToolName(name);
}

} // namespace

// An unknown tool still gets a header made from its name. Nullopt comes back only when a known
// tool gives an empty title or no use message.
std::optional<ToolCardHeader> resolveToolCardHeader(const ToolCardSources& s, const QString& name, const Json& args,
                                                    const Json* result, bool verbose)
{
    const std::shared_ptr<AiTool> tool = findTool(s, name);
    if (!tool)
        return ToolCardHeader{ToolNames::userFacingToolName(name), std::nullopt};
    if (isBrowser(tool, name) && s.browserHeader)
        return s.browserHeader(name, args, result);
    // Tools name themselves in English; the card shows the name in the user's language. An MCP
    // server's names are its own text, never a catalog's.
    const QString title = tool->isMcpTool() ? tool->userFacingName(args) : I18n::message(tool->userFacingName(args));
    if (title.isEmpty())
        return std::nullopt;
    const std::optional<QString> detail = tool->renderToolUseMessage(args, verbose);
    if (!detail)
        return std::nullopt;
    // An empty detail leaves the title standing alone, unlike a missing one, which has already
    // withheld the whole header.
    return ToolCardHeader{title, detail->isEmpty() ? std::nullopt : detail};
}

std::optional<ToolCardResult> resolveToolCardResult(const ToolCardSources& s, const QString& name, const Json& r,
                                                    const Json& args, bool verbose)
{
    const std::shared_ptr<AiTool> tool = findTool(s, name);
    const ToolCardBuilder* builder = tool ? builderOf(s, name) : nullptr;
    // Only an object whose "ok" is false counts as a failure. A result without "ok" takes the
    // success path at the end.
    if (r.is_object() && r.contains("ok") && r["ok"] == false) {
        const QString code = jsonString(r, "error");
        const std::optional<QString> message = jsonOptString(r, "message");
        if (code == QLatin1String("AwaitingUserConfirmation"))
            return std::nullopt;
        if (code == QLatin1String("AskDenied"))
            return ToolCardResult::withSummary(message.value_or(I(QStringLiteral("Denied"))));
        if (code == QLatin1String("UserCancelled") && name == QLatin1String("AskUserQuestion"))
            return ToolCardResult::declinedQuestions();
        // A cancelled question was answered above, so UserCancelled here comes from other tools.
        // Refusals skip the browser failure card and the error wording.
        const bool refusal = code == QLatin1String("UserCancelled") || code == QLatin1String("PermissionDenied") ||
                             code == QLatin1String("HookDenied");
        if (!refusal) {
            if (isBrowser(tool, name) && s.browserFailureCard)
                return s.browserFailureCard(r);
            if (builder)
                if (auto own = builder->buildToolUseErrorMessage(r, verbose))
                    return own;
            if (!verbose && code == QLatin1String("InputValidationError"))
                return ToolCardResult::invalidParameters();
            // Without a usable message the code itself is shown, so a bare Timeout reads "Error:
            // Timeout". A lead the text already has is cut off, 11 characters for "Cancelled: " or
            // 7 for "Error: ", and put back through the translated template, which keeps it from
            // appearing twice.
            QString text = message && !message->isEmpty() ? *message : code;
            // The tool's own words stay as the detail of the application's lead.
            if (text.startsWith(QLatin1String("Cancelled: ")))
                text = I(QStringLiteral("Cancelled: {reason}"), {{QStringLiteral("reason"), text.mid(11)}});
            else
                text = I(QStringLiteral("Error: {error}"), {{QStringLiteral("error"), text.startsWith(QLatin1String("Error: ")) ? text.mid(7) : text}});
            ToolCardResult out;
            out.isError = true;
            const qsizetype newline = text.indexOf(QLatin1Char('\n'));
            if (newline < 0) {
                out.summary = text;
                return out;
            }
            out.summary = text.left(newline);
            const QString rest = text.mid(newline + 1).trimmed();
            if (!rest.isEmpty() && !rest.startsWith(QLatin1String("String: "))) {
                out.detail = rest;
                out.expandable = true;
            }
            return out;
        }
        // A refusal with no source is handled like a human one. With any other source the message
        // is shown as an error, and the builder isn't asked.
        const std::optional<QString> source = jsonOptString(r, "permissionSource");
        if (source && *source != QLatin1String("human"))
            return ToolCardResult::withSummary(message.value_or(I(QStringLiteral("Permission denied"))), true);
        if (builder)
            if (auto own = builder->buildToolUseRejectedMessage(args, verbose))
                return own;
        return ToolCardResult::interrupted();
    }
    if (!tool || !builder)
        return std::nullopt;
    // Builders receive the inner object: {"ok": true, "data": {"lines": 7}} is passed on as
    // {"lines": 7}. When "data" isn't an object, or "ok" is absent, they get the whole result.
    const Json data = r.is_object() && r.contains("ok") && r.contains("data") && r["data"].is_object()
                          ? r["data"]
                          : r;
    return builder->buildToolResultCard(data, verbose);
}

} // namespace tallisk
