/*
 * Turns normalized chat rows into widgets. ChatRowRenderer::build is the outer step: renderRow
 * picks the view from the row's flags, then its block or message, and build adds the turn-end
 * actions and the right inset. Tool calls go through toolCard, which chooses a card by tool name;
 * an expanded IterationGroupRow uses the same method for its members. Optional callbacks in
 * ChatRowContext are tested before use, with an empty box or a plainer card where one is missing.
 * Views are created without a parent, so whoever receives one must place it in a layout or delete
 * it.
 */
#include "app/dodedov_chat/render/chat_row_renderer.h"

#include "app/components/app_colors.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/cards/browser_tool_card.h"
#include "app/dodedov_chat/render/bubble_body.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/cards/file_tool_cards.h"
#include "app/dodedov_chat/cards/foldable_tool_card.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "app/dodedov_chat/cards/mcp_tool_card_view.h"
#include "app/dodedov_chat/render/ref_chips.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "app/dodedov_chat/cards/thinking_block_row.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/cards/tool_result_resolution.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "app/dodedov_chat/turn_actions.h"
#include "query_engine/personas.h"
#include "services/dodedov_chat/tool_category.h"
#include "tools/tool_names.h"
#include "app/dodedov_chat/render/tight_layouts.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

AppTextStyle mutedItalic()
{
    return AppTextStyle{.size = 13, .lineHeight = 2.0, .color = color(muted), .italic = true};
}

// Stands in for a row with nothing to show, so callers can add the result to a layout without a
// null check. The fixed height of 0 keeps it from taking room.
QWidget* emptyBox()
{
    auto* w = new QWidget;
    w->setFixedHeight(0);
    return w;
}

// Null both when the call has no result yet and when the result row carries another kind of
// message; toolCard treats the two alike.
const UserMessage* resultMessage(const NormalizedRow& row)
{
    return row.result ? messageAs<UserMessage>(row.result->message) : nullptr;
}

// The category depends on the arguments as well as the name, so both have to be passed on.
bool isMemoryTool(const QString& name, const Json& args)
{
    switch (toolCategory(name, args)) {
    case ToolCategory::memoryWrite:
    case ToolCategory::memoryRead:
    case ToolCategory::memorySearch:
    case ToolCategory::memoryDelete: return true;
    default: return false;
    }
}

// A flowing row of chips that wraps at the width it gets.
class ChipWrap : public QWidget {
public:
    explicit ChipWrap(QWidget* parent = nullptr) : QWidget(parent)
    {
        // With this flag a layout asks heightForWidth for the height at the width it grants, which
        // is what lets the chips wrap without being cut off.
        QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
        p.setHeightForWidth(true);
        setSizePolicy(p);
    }
    // Only registers the chip. It gets its position in the next resizeEvent, so chips should be
    // added before the wrap is laid out, as FileDeliveryCard does.
    void add(QWidget* chip)
    {
        chip->setParent(this);
        chips_ << chip;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return place(w, false); }
    QSize sizeHint() const override
    {
        // Asks for the width that holds every chip on one line. Chips 50 and 70 wide give 54 + 74
        // = 128; the second one ends at 124, so nothing wraps at that width.
        int width = 0;
        for (QWidget* c : chips_)
            width += c->sizeHint().width() + 4;
        return {width, place(width, false)};
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(width(), true); }

private:
    // Runs the flow once for measuring (apply false) and once for placing, so the reported height
    // matches the real positions. At width 100, chips of 60x20, 50x24 and 30x20 go like this: the
    // second would end at 64 + 50 = 114 and moves to y = 24, the third fits beside it at x = 54,
    // and the result is 24 + 24 = 48.
    int place(int width, bool apply) const
    {
        int x = 0, y = 0, lineHeight = 0;
        for (QWidget* c : chips_) {
            const QSize s = c->sizeHint();
            // A chip wider than the whole row stays where it is when it is first on its line;
            // without the x > 0 test it would leave an empty line above itself.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += lineHeight + 4;
                lineHeight = 0;
            }
            if (apply)
                c->setGeometry(x, y, s.width(), s.height());
            x += s.width() + 4;
            lineHeight = std::max(lineHeight, s.height());
        }
        return y + lineHeight;
    }
    QList<QWidget*> chips_;
};

} // namespace

// Keeps 64 pixels free on the right of everything that is not a user bubble. Adding the child to
// the layout also makes this widget its parent and owner.
ChatRowInset::ChatRowInset(QWidget* child, QWidget* parent) : QWidget(parent)
{
    auto* l = tightColumn(this);
    l->setContentsMargins(0, 0, 64, 0);
    l->addWidget(child);
}

WaitRow::WaitRow(QWidget* parent) : QWidget(parent)
{
    auto* label = makeToolTextLabel(I(QStringLiteral("Waiting...")), mutedItalic(), this);
    tightColumn(this)->addWidget(label);
}

AssistantAvatar::AssistantAvatar(const std::optional<QString>& personaId, QWidget* parent)
    : QWidget(parent), personaId_(personaId.value_or(QStringLiteral("general")))
{
    // Looked up once here under the resolved id, which is "general" when the row names no persona.
    // The drawing does not depend on it.
    known_ = PersonaRegistry::get(personaId_) != nullptr;
    setFixedSize(36, 36);
}

void AssistantAvatar::paintEvent(QPaintEvent*)
{
    // Every persona draws the assistant glyph: the app carries no icon font for their own.
    QPainter p(this);
    // A 20 pixel mark with 8 pixels on each side fills the fixed 36 pixel square exactly.
    CardMarkView::paintMark(p, QRectF(8, 8, 20, 20), CardMark::smartToy, color(deepGreen));
}

TurnAvatarRow::TurnAvatarRow(const std::optional<QString>& personaId, QWidget* parent) : QWidget(parent)
{
    auto* l = tightColumn(this);
    l->setContentsMargins(0, 4, 0, 2);
    l->addWidget(new AssistantAvatar(personaId, this), 0, Qt::AlignLeft | Qt::AlignVCenter);
}

// Builds the summary line and, when expanded, the members below it. The expanded state is read
// only here and a tap merely calls onTap, so showing the other state takes a new row built with
// the other flag.
IterationGroupRow::IterationGroupRow(const NormalizedRow& row, bool expanded, std::function<void()> onTap,
                                     const ChatRowContext& context, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap))
{
    auto* main = tightColumn(this);
    auto* header = new QWidget(this);
    auto* line = new QHBoxLayout(header);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    if (row.groupRunning) {
        line->addWidget(new SpinnerGlyph(12, color(muted), header), 0, Qt::AlignVCenter);
        line->addSpacing(8);
    }
    auto* summary = makeToolTextLabel(row.groupSummary(), mutedItalic(), header);
    summary->setTextInteractionFlags(Qt::NoTextInteraction);
    // Lets the mouse through to the row, so that a click on the summary text reaches
    // mouseReleaseEvent like a click beside it.
    summary->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(summary, 1);
    main->addWidget(header);
    if (expanded) {
        main->addSpacing(4);
        for (const NormalizedRow& member : row.groupRows)
            main->addWidget(blockDetail(member, row.groupRunning, context));
    }
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

// Makes the detail of one member. inner stays null for a member without a block, for empty
// thinking and for other block kinds, and then an empty box is returned, without the margins that
// would leave a gap.
QWidget* IterationGroupRow::blockDetail(const NormalizedRow& member, bool running, const ChatRowContext& context)
{
    QWidget* inner = nullptr;
    if (member.block) {
        if (const auto* thinking = std::get_if<ThinkingBlock>(&*member.block)) {
            if (!thinking->thinking.isEmpty())
                inner = new ThinkingBlockRow(thinking->thinking, false, true);
        } else if (const auto* use = std::get_if<ToolUseBlock>(&*member.block)) {
            // A memory call shrinks to one line of text, counted as 1 and worded by whether the
            // group is running. Other tools get their card already open but with the short header;
            // a failed browser call is the exception and starts folded.
            if (isMemoryTool(use->toolName, use->arguments))
                inner = makeToolTextLabel(categoryToolLabel(1, toolCategory(use->toolName, use->arguments), running), mutedItalic());
            else
                inner = ChatRowRenderer::toolCard(member, context, true, false, true, false);
        }
    }
    if (!inner)
        return emptyBox();
    auto* box = new QWidget;
    auto* l = tightColumn(box);
    l->setContentsMargins(16, 4, 0, 4);
    l->addWidget(inner);
    return box;
}

void IterationGroupRow::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a left release inside the row counts, so pressing and then dragging off it cancels the
    // tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

void IterationGroupRow::paintEvent(QPaintEvent*)
{
    // The half-transparent fill is drawn by the row itself and thus lies behind the header and the
    // details.
    if (!hovered_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color(fill, 0.5));
    p.drawRoundedRect(rect(), 4, 4);
}

void IterationGroupRow::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hovered_ = true;
    // hovered_ is read in paintEvent only, so both hover handlers have to ask for a repaint after
    // changing it.
    update();
}

void IterationGroupRow::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovered_ = false;
    update();
}

FileDeliveryCard::FileDeliveryCard(const UserMessage& message, const ChatRowContext& context, QWidget* parent)
    : QWidget(parent)
{
    auto* l = tightColumn(this);
    if (!message.text.isEmpty())
        l->addWidget(makeToolTextLabel(message.text, AppTextStyle{.size = 13, .lineHeight = 2.0, .color = color(muted)}));
    const QList<ChatImageRef> photos = message.photoRefs.value_or(QList<ChatImageRef>{});
    const QList<ChatFileRef> files = message.fileRefs.value_or(QList<ChatFileRef>{});
    // Returns before the spacing and the wrap are added, so a delivery with text alone has no gap
    // below it.
    if (photos.isEmpty() && files.isEmpty())
        return;
    l->addSpacing(4);
    auto* wrap = new ChipWrap;
    for (const ChatImageRef& photo : photos) {
        std::function<void()> tap;
        // The callback and the photo are captured by value, because the tap can come long after
        // this constructor's arguments are gone. Without a handler the chip is given an empty
        // function.
        if (context.onHistoricalPhotoTap)
            tap = [cb = context.onHistoricalPhotoTap, photo] { cb(photo); };
        wrap->add(new ImageRefChip(photo, tap));
    }
    for (const ChatFileRef& file : files) {
        std::function<void()> tap;
        // A delivered file is opened as a whole, so no line or column is passed.
        if (context.links.openFileInEditor)
            tap = [open = context.links.openFileInEditor, path = file.path] { open(path, std::nullopt, std::nullopt); };
        wrap->add(new FileRefChip(file, tap));
    }
    l->addWidget(wrap);
}

// Tells build which rows go without the inset. Deliveries and terminal output are stored as user
// messages too but are drawn as cards, so they are excluded here; the tests have to stay in step
// with the branches in renderRow.
bool ChatRowRenderer::isUserBubble(const NormalizedRow& row)
{
    const auto* u = messageAs<UserMessage>(row.message);
    return u && !u->isToolDelivery && !isTerminalMessage(u->text);
}

// Reads the agent's answer as JSON and unwraps its "data" object when there is one.
// {"data":{"a":1}} gives {"a":1}, while {"data":5} comes back whole because 5 is not an object.
// Missing or empty text, invalid JSON and non-objects such as [1] give none.
std::optional<Json> ChatRowRenderer::agentResultData(const NormalizedRow* resultRow)
{
    const auto* u = resultRow ? messageAs<UserMessage>(resultRow->message) : nullptr;
    if (!u || u->text.isEmpty())
        return std::nullopt;
    const std::optional<Json> decoded = tryParseJson(u->text.toUtf8());
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    const auto data = decoded->find("data");
    if (data != decoded->end() && data->is_object())
        return std::optional<Json>(std::in_place, *data);
    return decoded;
}

QWidget* ChatRowRenderer::toolCard(const NormalizedRow& row, const ChatRowContext& context, bool verbose,
                                   bool expandFailedBrowserCard, bool initiallyExpanded, bool verboseHeader)
{
    // The caller must have checked that the row holds a ToolUseBlock; std::get throws for any
    // other kind of block.
    const ToolUseBlock& block = std::get<ToolUseBlock>(*row.block);
    const UserMessage* answer = resultMessage(row);
    // None means the call has no answer yet, which differs from an answer whose text is empty.
    const std::optional<QString> raw = answer ? std::optional(answer->text) : std::nullopt;
    const std::optional<Json> resultMap = answer ? answer->toolUseResult : std::nullopt;
    const std::optional<Json> output = extractToolOutput(raw, resultMap);
    const std::optional<ToolCardHeader> header = resolveToolCardHeader(context.tools, block.toolName, block.arguments,
                                                                       output ? &*output : nullptr, verboseHeader);
    const std::optional<ToolCardResult> result = tryResolveToolResult(
        context.tools, block.toolName, raw, block.arguments, answer && answer->isError, resultMap, verbose);

    // Without a header there is no card to draw: a running or unanswered call shows nothing, and a
    // finished one shows its bare result.
    if (!header) {
        if (block.isRunning || !result)
            return emptyBox();
        return new ToolCardResultRow(*result, context.links);
    }
    // The tests run from particular names to the general card at the end, and the first match
    // wins. A new tool needs a branch here only if the foldable card does not suit it.
    const QString& name = block.toolName;
    if (name == QLatin1String("Bash"))
        return new BashToolCardView(block, result,
                                    {.initiallyExpanded = initiallyExpanded,
                                     .onShellBackground = context.onShellBackground,
                                     .onCancelToolCall = context.onCancelToolCall,
                                     .links = context.links});
    // A failed evaluation passes this test by and, as no later name matches, ends in the foldable
    // card.
    if (name == QLatin1String("browser_evaluate") && (!result || !result->isError))
        return new BrowserToolCard(block, result);
    // An install runs as long as its unpacking and copying: its card shows how far they came.
    if (name.startsWith(QLatin1String("mcp__")) || (name == QLatin1String("install_plugin") && block.isRunning)) {
        // The detail goes into brackets after the title, as in "Title (detail)"; an absent or
        // empty detail adds no brackets.
        const QString title = header->detail && !header->detail->isEmpty() ? header->title + QStringLiteral(" (") + *header->detail + u')' : header->title;
        auto* card = new McpToolCardView(block.toolCallId, title, context.mcpProgress, initiallyExpanded);
        card->setCall(block.isRunning, result);
        return card;
    }
    if (name == QLatin1String("Write") || name == QLatin1String("Edit"))
        return new WriteToolCardView(block, header->detail.value_or(QString()), result, initiallyExpanded, context.links);
    if (name == QLatin1String("Read"))
        return new ReadToolCardView(block, header->detail.value_or(QString()), result, context.links);
    if (name == QLatin1String("Grep") || name == QLatin1String("Glob"))
        return new SearchToolCardView(block, *header, result, initiallyExpanded, context.links);
    // Failed browser calls take their own switch, because blockDetail opens the other cards in a
    // group but keeps these folded.
    const bool failedBrowser = ToolNames::isBrowserToolName(name) && result && result->isError;
    return new FoldableToolCard(block, *header, result, failedBrowser ? expandFailedBrowserCard : initiallyExpanded,
                                context.links);
}

// The order of the tests matters: avatar, waiting and group rows are recognised by their flags
// before block or message is looked at. The result can be null for a block kind that no branch
// handles, and build replaces that with an empty box.
QWidget* ChatRowRenderer::renderRow(const NormalizedRow& row, const ChatRowContext& context)
{
    const bool verbose = context.verbose();
    // The persona stored with the row wins over the active one, so changing the persona does not
    // redraw older turns under the new one.
    if (row.isTurnAvatar)
        return new TurnAvatarRow(row.personaId ? row.personaId : context.activePersonaId);
    if (row.isWaiting)
        return new WaitRow;
    // In verbose mode this branch is skipped, and the row goes on to the block and message tests.
    if (!verbose && row.isGroup && !row.groupRows.empty()) {
        const bool expanded = context.isGroupExpanded && context.isGroupExpanded(row);
        std::function<void()> tap;
        // Keeps a copy of the row, since the reference may be gone by the time of the tap.
        if (context.onToggleGroup)
            tap = [toggle = context.onToggleGroup, row] { toggle(row); };
        return new IterationGroupRow(row, expanded, tap, context);
    }
    if (!row.message) {
        if (!row.block)
            return emptyBox();
        if (const auto* thinking = std::get_if<ThinkingBlock>(&*row.block)) {
            const bool frozen = context.isFrozen && context.isFrozen(row);
            return new ThinkingBlockRow(thinking->thinking, !frozen, verbose);
        }
        if (const auto* use = std::get_if<ToolUseBlock>(&*row.block)) {
            if (use->toolName == QLatin1String("Agent")) {
                // The subagent card receives the unwrapped result, or none while there is no
                // usable one. Without a factory for it, the call is drawn by toolCard like any
                // other.
                const std::optional<Json> data = agentResultData(row.result.get());
                if (context.makeSubagentCard)
                    return context.makeSubagentCard(*use, data);
                return toolCard(row, context, verbose, verbose, verbose, verbose);
            }
            return toolCard(row, context, verbose, verbose, verbose, verbose);
        }
        if (const auto* text = std::get_if<TextBlock>(&*row.block)) {
            auto* answer = new TextBlockRow(text->text, context.links);
            if (!row.interrupted)
                return answer;
            // The reply was stopped: what arrived stays, and says it is not the whole answer.
            auto* box = new QWidget;
            auto* l = tightColumn(box);
            l->addWidget(answer);
            QLabel* mark = makeToolTextLabel(I(QStringLiteral("Interrupted")), mutedItalic(), box);
            // The name lets other code find the mark among the child widgets without relying on
            // its translated text.
            mark->setObjectName(QStringLiteral("reply-interrupted"));
            l->addWidget(mark);
            return box;
        }
        return nullptr;
    }
    // A user message can stand for several things, so the special kinds are tested first:
    // delivery, context usage and terminal output. Only a renderable message that is none of these
    // becomes a bubble.
    if (const auto* u = messageAs<UserMessage>(row.message)) {
        if (u->isToolDelivery)
            return new FileDeliveryCard(*u, context);
        if (u->contextUsageData)
            return context.makeContextUsageCard ? context.makeContextUsageCard(*u->contextUsageData) : emptyBox();
        if (isTerminalMessage(u->text)) {
            if (u->renderAsMarkdown)
                return new LocalCommandMarkdownCard(u->text);
            return new BashTerminalMessage(u->text, row.bashOutput, u->bashCwd);
        }
        if (!u->isRenderable())
            return emptyBox();
        ChatLinkHandlers links = context.links;
        auto* bubble = new MessageBubble(*u, {.links = links,
                                           .onHistoricalPhotoTap = context.onHistoricalPhotoTap,
                                           .makeAvatar = [](const std::optional<QString>& persona) -> QWidget* {
                                               return new AssistantAvatar(persona);
                                           }});
        // The message itself is handed over along with its text, so that the rewind callback can
        // tell which one is meant.
        return makeUserMessageActions(bubble, u->text, row.message, context.onRewind);
    }
    if (const auto* s = messageAs<SystemMessage>(row.message)) {
        // A missing builder and a builder that returns null both end as an empty box.
        QWidget* line = context.buildSystemRow ? context.buildSystemRow(*s) : nullptr;
        return line ? line : emptyBox();
    }
    return emptyBox();
}

QWidget* ChatRowRenderer::build(const NormalizedRow& row, const ChatRowContext& context)
{
    QWidget* view = renderRow(row, context);
    if (!view)
        view = emptyBox();
    // The actions need the text of the turn, so a turn end without it gets none. They wrap the
    // view before the inset is added and therefore keep the same right margin as the answer.
    if (row.isTurnEnd && row.turnText) {
        QList<TurnPill> pills;
        if (row.turnDurationMs)
            pills.append({CardMark::schedule, formatElapsed(std::chrono::milliseconds(*row.turnDurationMs))});
        // The budget pill needs both the tokens used and the limit; a missing nudge count is taken
        // as 0. The duration pill is independent of it, so there may be none, one or both.
        if (row.budgetTokens && row.budgetLimit)
            pills.append({CardMark::dataUsage, formatTokenBudget(*row.budgetTokens, *row.budgetLimit, row.budgetNudges.value_or(0))});
        view = new TurnEndActions(view, *row.turnText, pills);
    }
    if (isUserBubble(row))
        return view;
    return new ChatRowInset(view);
}

} // namespace tallisk
