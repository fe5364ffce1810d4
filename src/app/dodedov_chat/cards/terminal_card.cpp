/*
 * Turns shell runs into cards for the chat, either from the agent's tool call block or from a
 * tagged user message. BashToolCardView and BashTerminalMessage each fill a TerminalCard::Options
 * and move it into a TerminalCard. That card stacks the output, an optional result row and an
 * optional progress footer in a body, which it hands to a TerminalCardShell for the title bar and
 * folding. Message text passes through parseTerminalOutput first, which pulls the tagged parts out
 * and sorts them into stdout, stderr and a warning.
 */
#include "app/dodedov_chat/cards/terminal_card.h"

#include "app/components/app_colors.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/js_regexp.h"
#include "utils/shell/shell_mode.h"
#include "utils/stored_shown_text.h"
#include "utils/xml.h"
#include "utils/i18n/i18n_composed.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

AppTextStyle footerStyle()
{
    return AppTextStyle{.size = 12, .lineHeight = 1.5, .color = color(muted)};
}

// Shell-mode tags hold their text escaped; "&amp;" last, so "&amp;lt;" comes back as "&lt;".
QString unescapeShellText(QString text)
{
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

// The built-in commands' own outputs and failures as the conversation stores them: in English,
// as the model reads them. The card draws them from the catalog.
const QStringList& commandOutputTexts()
{
    // These are templates: recogniseShownText compares stored output with them, placeholders such
    // as {count} included. An entry has to keep the wording that is stored, since output that
    // matches none of them is shown as stored, untranslated.
    static const QStringList texts{
        I18N_NOOP("No sessions found."),
        I18N_NOOP("Insights requires an active chat model (Settings → Models)."),
        I18N_NOOP("## Insights\n\n**Sessions:** {count}\n\n{summary}\n\n**Report:** {path}"),
        I18N_NOOP("No files in context"),
        I18N_NOOP("Files in context:\n{paths}"),
        I18N_NOOP("Context usage unavailable."),
        I18N_NOOP("Compacted"),
        I18N_NOOP("Compacted\n{hooks}"),
        I18N_NOOP("Compaction is not available for this conversation."),
        I18N_NOOP("Fork mode is not available for this conversation."),
        I18N_NOOP("Insights are not available in this build."),
        I18N_NOOP("Insights is not available for this conversation."),
        I18N_NOOP("The file list is not available for this conversation."),
        I18N_NOOP("The cost report is not available for this conversation."),
        I18N_NOOP("Plugin reload is not available for this conversation."),
        I18N_NOOP("The conversation was closed."),
    };
    return texts;
}

// The blank lines around a command's output stay as they are.
QString shownCommandOutput(const QString& stored)
{
    // Matching works on the trimmed core and the blank edges are put back afterwards. For
    // "\nCompacted\n" the core is "Compacted" with lead 1, so the result is the first newline, the
    // translation, and the rest from position 10.
    const QString core = stored.trimmed();
    const std::optional<ShownText> known = recogniseShownText(core, commandOutputTexts());
    if (!known)
        return stored;
    const qsizetype lead = stored.indexOf(core);
    return stored.left(lead) + known->translated() + stored.mid(lead + core.size());
}

// Slash-command output is stored as it is; only the shell's own tags are escaped.
QString shellTag(const QString& text, const QString& localTag, const QString& shellTagName)
{
    // The local tag wins even when it is empty; the shell tag is read only if the local one is
    // absent. With neither present the result is an empty string, which callers treat as no output
    // of that kind.
    if (const auto local = extractTag(text, localTag))
        return shownCommandOutput(*local);
    return unescapeShellText(extractTag(text, shellTagName).value_or(QString()));
}

} // namespace

// Tests the very start of the text, so a tag after a leading blank or further inside a message
// does not count. The check for '<' spares ordinary messages the loop over the tags.
bool isTerminalMessage(const QString& text)
{
    static const char* const kTags[] = {"<bash-input>", "<bash-stdout>", "<bash-stderr>", "<local-command-stdout>",
                                        "<local-command-stderr>", "<local-command-caveat>"};
    if (!text.startsWith(u'<'))
        return false;
    for (const char* tag : kTags)
        if (text.startsWith(QLatin1String(tag)))
            return true;
    return false;
}

QString shellProgressFooterText(const ShellProgress& p)
{
    QStringList parts;
    // A run with 0 seconds, 1 line and 2048 bytes reads "1 line · 2048 bytes" in English: the
    // leading part is dropped instead of showing "0s".
    if (p.elapsedSeconds > 0)
        parts << QString::number(p.elapsedSeconds) + u's';
    parts << ICount(p.tailLineCount, QStringLiteral("1 line"), QStringLiteral("{count} lines"));
    parts << ICount(p.totalBytes, QStringLiteral("1 byte"), QStringLiteral("{count} bytes"));
    return IJoined(parts, QStringLiteral(" · "));
}

TerminalBangIcon::TerminalBangIcon(QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new CardMarkView(CardMark::terminal, 14, this));
    auto* bang = plainLabel(QStringLiteral("!"), this);
    QFont f = AppTextStyle{.size = 14, .weight = 800}.font();
    bang->setFont(f);
    QPalette pal = bang->palette();
    pal.setColor(QPalette::WindowText, color(muted));
    bang->setPalette(pal);
    // Holds the label to the height of the 14-pixel mark beside it, so the font's own line height
    // cannot make the title row taller.
    bang->setFixedHeight(14);
    row->addWidget(bang);
}

TerminalCard::TerminalCard(Options o, QWidget* parent) : QWidget(parent)
{
    // Created without a parent: the shell built below takes it over with setParent.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    std::optional<QString> prefix;
    // Without a working directory the prefix stays unset and the command is shown with no prompt
    // at all, not with an empty one.
    if (o.cwd && !o.cwd->isEmpty())
        prefix = shellPromptPrefix(*o.cwd);
    output_ = new TerminalOutputBody(o.segments, o.command, {.promptPrefix = prefix, .maxHeight = 200, .followOutput = o.followOutput});
    column->addWidget(output_);
    // The result row gets its parent only here, through the layout. Callers should therefore
    // create one only when they pass no segments, as BashToolCardView does.
    if (o.segments.isEmpty() && o.resultRow) {
        auto* wrap = new QWidget;
        auto* pad = new QVBoxLayout(wrap);
        pad->setContentsMargins(8, 2, 8, 4);
        pad->addWidget(o.resultRow);
        column->addWidget(wrap);
    }
    // The footer is created only if progress is given at construction. setProgress can change its
    // text later but does not add one.
    if (o.progress) {
        footer_ = makeToolTextLabel(shellProgressFooterText(*o.progress), footerStyle());
        footer_->setContentsMargins(8, 2, 8, 4);
        column->addWidget(footer_);
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Trimming makes a blank description count as no title, so the bar then depends on
    // showTitleBar alone. The background and stop buttons sit in that bar and are absent without
    // it.
    shell_ = new TerminalCardShell({.title = o.description.value_or(QString()).trimmed(),
                                    .forceTitleBar = o.showTitleBar,
                                    .icon = o.icon,
                                    .statusLabel = o.statusLabel,
                                    .onBackground = o.onBackground,
                                    .onStop = o.onStop,
                                    .running = o.running,
                                    .initiallyExpanded = o.initiallyExpanded},
                                   body, this);
    outer->addWidget(shell_);
}

// Replaces the output and, if there is a footer and new progress, its text; with no progress the
// last footer text stays. Spinner, status and buttons are fixed when the shell is built, so
// showing a run as finished takes a new card.
void TerminalCard::setProgress(const QList<ToolResultSegment>& segments, const std::optional<ShellProgress>& progress)
{
    output_->setSegments(segments);
    if (footer_ && progress)
        setPlainText(footer_, shellProgressFooterText(*progress));
}

BashToolCardView::BashToolCardView(const ToolUseBlock& block, const std::optional<ToolCardResult>& result, Options o,
                                   QWidget* parent)
    : QWidget(parent)
{
    const Json& args = block.arguments;
    TerminalCard::Options card;
    card.command = jsonString(args, "command");
    if (const std::optional<QString> d = jsonOptString(args, "description"))
        card.description = d->trimmed();
    if (result && result->segments)
        card.segments = *result->segments;
    if (result)
        card.cwd = result->cwd;
    if (block.isRunning) {
        // The id is copied into the callbacks because they run on a later click, when the block
        // passed by reference may be gone.
        const QString id = block.toolCallId;
        // Wrap the handler only if it is set. A lambda around an empty std::function would itself
        // count as set, so the shell would offer a button whose click throws.
        if (o.onShellBackground)
            card.onBackground = [cb = o.onShellBackground, id] { cb(id); };
        if (o.onCancelToolCall)
            card.onStop = [cb = o.onCancelToolCall, id] { cb(id); };
    } else {
        // An empty label differs from an unset one: unset would make the shell write "done", while
        // empty leaves the status out.
        card.statusLabel = QString();
    }
    // The row stands in for missing output, for a result whose segments are either unset or an
    // empty list. A call with no result yet gets neither.
    if (result && (!result->segments || result->segments->isEmpty()))
        card.resultRow = new ToolCardResultRow(*result, o.links);
    // Forces the bar even without a description, as folding and the buttons need it.
    card.showTitleBar = true;
    card.running = block.isRunning;
    card.initiallyExpanded = o.initiallyExpanded;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    card_ = new TerminalCard(std::move(card), this);
    outer->addWidget(card_);
}

// Splits tagged text into stdout, stderr and a warning; a part that is missing comes back empty or
// unset.
BashTerminalMessage::Output BashTerminalMessage::parseTerminalOutput(const QString& text)
{
    Output out;
    out.stdoutText = shellTag(text, QStringLiteral("local-command-stdout"), QStringLiteral("bash-stdout"));
    out.stderrText = shellTag(text, QStringLiteral("local-command-stderr"), QStringLiteral("bash-stderr"));
    // Looks for the wrapper after shellTag has done its unescaping, and only if stdout begins with
    // '<', so the same tag later in a command's output is left as text.
    if (out.stdoutText.startsWith(u'<'))
        if (const auto persisted = extractTag(out.stdoutText, QStringLiteral("persisted-output")))
            out.stdoutText = *persisted;
    // Only as the last line of stderr: the same words earlier are the command's own output.
    static const JsRegExp reset = JsRegExp::compile(QStringLiteral("(?:^|\\n)(Shell cwd was reset to .+)$"), QString());
    // The pattern has no multiline flag, so "$" means the end of the whole text. "err\nShell cwd
    // was reset to /a" gives the warning "Shell cwd was reset to /a" and leaves "err" as stderr.
    // Stderr is trimmed only in this case.
    if (const auto m = reset.matchFrom(out.stderrText, 0)) {
        out.warning = m->captures.value(1);
        out.stderrText = reset.replace(out.stderrText, QString()).trimmed();
    }
    return out;
}

BashTerminalMessage::BashTerminalMessage(const QString& content, const std::optional<QString>& mergedOutput,
                                         const std::optional<QString>& cwd, QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Leaves an empty widget with a null card_, so callers of card() must check it.
    if (content.startsWith(QLatin1String("<local-command-caveat>")))
        return;
    std::optional<QString> input = extractTag(content, QStringLiteral("bash-input"));
    if (input)
        input = unescapeShellText(*input);
    Output output;
    // Without a command the message itself is the output, unless merged output is given. With a
    // command but no merged output, nothing is parsed and the card shows the command alone.
    if (!input)
        output = parseTerminalOutput(mergedOutput.value_or(content));
    else if (mergedOutput)
        output = parseTerminalOutput(*mergedOutput);
    TerminalCard::Options card;
    // The order is fixed as stdout, stderr, warning, whatever order the command wrote them in,
    // because the tags keep the streams apart.
    if (!output.stdoutText.isEmpty())
        card.segments.append({ToolResultSegment::Kind::output, output.stdoutText});
    if (!output.stderrText.isEmpty())
        card.segments.append({ToolResultSegment::Kind::errorOutput, output.stderrText});
    if (output.warning)
        card.segments.append({ToolResultSegment::Kind::warning, *output.warning});
    card.command = input.value_or(QString());
    if (input)
        card.cwd = cwd;
    card.initiallyExpanded = true;
    // Output without a command gets no bar, and a shell without a bar keeps its body visible and
    // cannot be folded.
    card.showTitleBar = input.has_value();
    if (input)
        card.icon = new TerminalBangIcon;
    card_ = new TerminalCard(std::move(card), this);
    outer->addWidget(card_);
}

} // namespace tallisk
