/*
 * Builds the card of a browser script call from the call and its result. The constructor picks a
 * title, a command and at most one output segment, hands the last two to a TerminalOutputBody and
 * puts that body into a TerminalCardShell. The command is the script if the call has one,
 * otherwise the arguments joined on one line. Nothing here updates the card later, so the state of
 * the call is the one at construction.
 */
#include "app/dodedov_chat/cards/browser_tool_card.h"

#include "app/dodedov_chat/cards/terminal_card_shell.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// An argument that is present, as text.
std::optional<QString> argText(const Json& args, const char* key)
{
    if (!args.is_object())
        return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    // A value that is not a string is written as JSON, so the number 5 becomes 5 and true becomes
    // true.
    return QString::fromStdString(it->dump());
}

} // namespace

QString BrowserToolCard::firstLine(const QString& text)
{
    // The line is taken before the trim, so text that starts with a newline gives an empty string,
    // not its second line.
    const QString line = text.section(u'\n', 0, 0).trimmed();
    // A line of exactly 60 characters stays whole; a longer one ends up as 61 with the ellipsis.
    if (line.size() > 60)
        return line.left(60) + QStringLiteral("…");
    return line;
}

QString BrowserToolCard::commandLine(const ToolUseBlock& block)
{
    const Json& a = block.arguments;
    QStringList parts;
    // argText must come first in the condition: operator[] on a const object needs the key to
    // exist.
    if (const auto page = argText(a, "pageId"); page && !page->isEmpty() && a["pageId"].is_string())
        parts << QStringLiteral("page=") + *page;
    // The order of the parts is fixed here, whatever the order in the JSON: a ref e5 and an
    // element Cart give "Cart" ref=e5.
    if (const auto v = argText(a, "element"))
        parts << u'"' + *v + u'"';
    if (const auto v = argText(a, "url"))
        parts << *v;
    if (const auto v = argText(a, "ref"))
        parts << QStringLiteral("ref=") + *v;
    if (const auto v = argText(a, "selector"))
        parts << QStringLiteral("selector=") + *v;
    if (const auto v = argText(a, "key"))
        parts << QStringLiteral("key=") + *v;
    if (const auto v = argText(a, "text"))
        parts << u'"' + *v + u'"';
    if (jsonBool(a, "fullPage"))
        parts << QStringLiteral("fullPage");
    if (const auto v = argText(a, "code"))
        parts << firstLine(*v);
    return parts.join(u' ');
}

BrowserToolCard::BrowserToolCard(const ToolUseBlock& block, const std::optional<ToolCardResult>& result, QWidget* parent)
    : QWidget(parent)
{
    QString title = jsonString(block.arguments, "description").trimmed();
    if (title.isEmpty())
        title = I(QStringLiteral("🌐 Run"));
    const QString code = jsonString(block.arguments, "code");
    QList<ToolResultSegment> segments;
    // A running call shows its command alone, even if a result was passed in. A detail that is
    // present wins over the summary, also when it is empty.
    if (!block.isRunning && result)
        segments.append({ToolResultSegment::Kind::output, result->detail ? *result->detail : result->summary.value_or(QString())});
    output_ = new TerminalOutputBody(segments, code.isEmpty() ? commandLine(block) : code,
                                     {.maxHeight = 320, .segmentStyle = toolSecondaryTextStyle()});
    auto* globe = makeToolTextLabel(QStringLiteral("🌐"), AppTextStyle{.size = 13});
    globe->setWordWrap(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    shell_ = new TerminalCardShell({.title = title,
                                    .forceTitleBar = true,
                                    .icon = globe,
                                    .statusLabel = QString(),
                                    .running = block.isRunning,
                                    .initiallyExpanded = true},
                                   output_, this);
    outer->addWidget(shell_);
}

} // namespace tallisk
