/*
 * Draws a permission ask as a card and carries the user's answer to the conversation's controller.
 * setPending looks up the open request, turns it into a PermissionCardModel, and rebuild lays out
 * the whole card from that model and a few mode flags. Button handlers either flip a flag and
 * rebuild, or go through answer, which locks the card, calls the controller and unlocks it if the
 * request is still open afterwards. The typed texts live in controllers owned by the card, so they
 * outlast the widgets that a rebuild throws away. The model must exist before anything is built,
 * so the constructor calls setPending first.
 */
#include "app/dodedov_chat/cards/permission_card.h"
#include "utils/outside_text.h"
#include "platform/outside_text.h"
#include <QtGui/QFontDatabase>
#include <QtWidgets/QPlainTextEdit>

#include <limits>

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_text_field.h"
#include "app/dodedov_chat/cards/chat_card_parts.h"
#include "app/dodedov_chat/render/code_highlighter.h"
#include "app/dodedov_chat/render/highlighted_code.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "tool.h"
#include "tool_registry.h"
#include "types/permission_mode.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// A grey box that scrolls its content past maxHeight.
QWidget* scrollBox(QWidget* content, int maxHeight)
{
    // The returned area owns content, because setWidget takes it over. The content follows the
    // area's width and there is no horizontal bar, so long text has to wrap to stay readable.
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setObjectName(QStringLiteral("permission-panel"));
    // The selector names this one object, so the grey background does not spread to the widgets
    // inside.
    area->setStyleSheet(QStringLiteral("#permission-panel { background: #E5E5E5; border-radius: 6px; }"));
    content->setAutoFillBackground(false);
    area->setWidget(content);
    content->adjustSize();
    area->setMaximumHeight(maxHeight);
    // The height is measured as if the box were 480 wide, plus 12 for slack. Content 100 high gets
    // a minimum of 112; content 400 high in a box of 260 gets 260 as both minimum and maximum, so
    // the box stays at that height and scrolls. Content whose height does not depend on its width
    // falls back to its size hint.
    area->setMinimumHeight(std::min(maxHeight, content->heightForWidth(480) > 0 ? content->heightForWidth(480) + 12 : content->sizeHint().height() + 12));
    return area;
}

// Null children are skipped, so callers can pass an optional part straight in without a branch.
// The layout reparents the others to the returned widget.
QWidget* column(std::initializer_list<QWidget*> children, int spacing = 0)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (QWidget* c : children)
        if (c)
            l->addWidget(c);
    return w;
}

QString prettyJson(const Json& j) { return QString::fromStdString(j.dump(2)); }

// The file name need not be that of a real file: callers showing JSON or script text pass an
// invented one such as permission.json.
QWidget* code(const QString& text, const QString& fileName)
{
    auto* c = new CcHighlightedCode(text, fileName, &builtInHighlighter());
    return c;
}

// Finds the request only while it still waits for an answer: one that is delivered or claimed
// counts as gone. A failed read, a missing scope and an unknown id give null too. setPending uses
// this to feed the model, and answer uses it to tell whether the controller took the answer.
std::shared_ptr<PermissionRequest> openRequest(StateContainer& container, const QString& conversationId, const QString& requestId)
{
    std::shared_ptr<SessionScope> scope;
    try {
        scope = container.read(sessionScopeProvider(conversationId));
    } catch (...) {
        return nullptr;
    }
    if (!scope)
        return nullptr;
    for (const std::shared_ptr<PermissionRequest>& r : scope->permissionRequests.requests())
        if (r->id() == requestId && !r->isDelivered() && !r->isClaimed())
            return r;
    return nullptr;
}

// Gives null while the registry has no value yet and when reading it throws, so the card can be
// built before the tools are known.
std::shared_ptr<ToolRegistry> registryOf(StateContainer& container, const QString& conversationId)
{
    try {
        const auto& value = container.read(toolRegistryProvider(conversationId)).value();
        return value.value ? *value.value : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void resolvePlanApproval(StateContainer& container, const QString& conversationId, const PlanExitApproval& approval,
                         std::optional<QString> acceptFeedback, std::optional<QString> editedPlan, const QString& requestId)
{
    // The two optionals are moved only once a controller is found; without one the approval is
    // dropped silently.
    if (std::shared_ptr<DodedovChatSessionController> chat = container.read(chatStateProvider(conversationId)))
        chat->resolvePlanApproval(approval, std::move(acceptFeedback), std::move(editedPlan), requestId);
}

PermissionConfirmCard::PermissionConfirmCard(StateContainer& container, QString conversationId, PendingPermission pending, QWidget* parent)
    : QFrame(parent), container_(container), conversationId_(std::move(conversationId)), pending_(std::move(pending)),
      rejectReason_(new AppTextController({}, this)), prefix_(new AppTextController({}, this)), plan_(new AppTextController({}, this)),
      feedback_(new AppTextController({}, this)), typed_(new AppTextController({}, this))
{
    setObjectName(QStringLiteral("permission-card"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(0);
    layout_ = outer;
    // setPending takes its argument by value, so handing it the member itself is fine. With no
    // model yet, the call counts as a new request and does the full setup.
    setPending(pending_);
    // A language change runs the same path with an unchanged request id, which renews the labels
    // but keeps the open input modes and what the user has typed.
    watchI18n(this, [this] { setPending(pending_); });
}

PermissionConfirmCard::~PermissionConfirmCard() = default;

void PermissionConfirmCard::setOpenFileInEditor(std::function<void(const QString&)> open)
{
    openFile_ = std::move(open);
    // "Open in editor" is drawn only when a callback is set, so the card has to be built again to
    // show or drop it.
    rebuild();
}

void PermissionConfirmCard::setPending(PendingPermission pending)
{
    // Compared before pending_ is overwritten, or the ids would always match. Going from request
    // "a" to "a" keeps the busy state, modes and texts; going from "a" to "b" clears them, so a
    // reason or phrase typed for one request can't answer the next.
    const bool other = !model_ || pending.requestId != pending_.requestId;
    pending_ = std::move(pending);
    if (other) {
        busy_ = rejectInputOpen_ = prefixInputOpen_ = editingPlan_ = fullUrlShown_ = false;
        for (AppTextController* c : {rejectReason_, prefix_, plan_, feedback_, typed_})
            c->setText({});
    }
    // Both lookups are repeated on each call and may give null, for example when the request was
    // answered in the meantime.
    const std::shared_ptr<PermissionRequest> request = openRequest(container_, conversationId_, pending_.requestId);
    const std::shared_ptr<ToolRegistry> registry = registryOf(container_, conversationId_);
    model_ = std::make_unique<PermissionCardModel>(permissionCardInput(pending_, request.get(), registry.get()));
    rebuild();
}

DodedovChatSessionController* PermissionConfirmCard::controller() const
{
    // The caller gets a bare pointer without ownership and should use it at once. It is null when
    // the conversation has no controller.
    return container_.read(chatStateProvider(conversationId_)).get();
}

std::optional<QString> PermissionConfirmCard::editedPlan() const
{
    // The comparison is exact, with no trimming: an added line break counts as an edit, and so
    // does emptying a plan that had text. An editor opened and left unchanged reports no edit.
    if (editingPlan_ && plan_->text() != model_->input().description)
        return plan_->text();
    return std::nullopt;
}

std::optional<QString> PermissionConfirmCard::acceptFeedback() const
{
    // Feedback made of blanks alone counts as none, so on a plan card it does not turn a plain
    // rejection into one with a reason.
    const QString t = feedback_->text().trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

void PermissionConfirmCard::setBusy(bool busy)
{
    if (busy_ == busy)
        return;
    // Busy is part of what the widgets are built from: button handlers are left out and loading
    // states set at build time, so a change needs a rebuild.
    busy_ = busy;
    rebuild();
}

void PermissionConfirmCard::answer(const std::function<void(DodedovChatSessionController&)>& call)
{
    DodedovChatSessionController* chat = controller();
    // This check is what stops a second answer, whichever button or key it comes from.
    if (busy_ || !chat)
        return;
    setBusy(true);
    // The id is copied first because the call may bring a new pending permission to the card
    // before it returns. The call runs synchronously, which is why callers may capture their
    // locals by reference.
    const QString id = pending_.requestId;
    call(*chat);
    // The controller answers at once or turns the answer down (an ignored plan approval, a
    // request another responder settled); only then does the card take input again.
    QTimer::singleShot(0, this, [this, id] {
        // Unlocks only if the card still shows the same request and that request is still open. If
        // it was settled, the card stays locked until another request replaces it. The timer has
        // the card as its context, so it does not fire once the card is destroyed.
        if (pending_.requestId == id && openRequest(container_, conversationId_, id))
            setBusy(false);
    });
}

void PermissionConfirmCard::resolve(ConfirmPendingChoice choice, std::optional<QString> editedRuleContent)
{
    const QString id = pending_.requestId;
    // Denying a plan with feedback typed in sends that feedback as the rejection reason. Without
    // feedback the denial takes the common path below.
    if (model_->isExitPlanMode() && choice == ConfirmPendingChoice::deny && acceptFeedback()) {
        const QString feedback = *acceptFeedback();
        answer([&](DodedovChatSessionController& c) { c.rejectPendingWithReason(feedback, id); });
        return;
    }
    // Both are read before answer runs, as the controller's reaction may reset the text
    // controllers.
    const auto plan = editedPlan();
    const auto feedback = acceptFeedback();
    // Only what the user typed on this card answers a card that asks for a phrase.
    std::optional<QString> typed;
    if (pending_.typedPhrase) {
        typed = typed_->text().trimmed();
        // Blanks around either text are ignored but case is not: for the phrase "drop table", "
        // drop table " passes and "Drop table" does nothing. A denial needs no match, and sends
        // along whatever was typed.
        if (choice != ConfirmPendingChoice::deny && typed != pending_.typedPhrase->trimmed())
            return;
    }
    answer([&](DodedovChatSessionController& c) { c.resolvePending(choice, id, editedRuleContent, plan, feedback, typed); });
}

void PermissionConfirmCard::resolveLegacy(bool confirmed) { resolve(confirmed ? ConfirmPendingChoice::allowOnce : ConfirmPendingChoice::deny); }

void PermissionConfirmCard::resolveExtra(const PlanExitApproval& approval)
{
    const QString id = pending_.requestId;
    const auto plan = editedPlan();
    const auto feedback = acceptFeedback();
    // Goes through the free function rather than the controller handed in, so the approval takes
    // the same route as for other callers of resolvePlanApproval. answer still supplies the busy
    // lock.
    answer([&](DodedovChatSessionController&) { resolvePlanApproval(container_, conversationId_, approval, feedback, plan, id); });
}

void PermissionConfirmCard::rejectWithReason()
{
    const QString reason = rejectReason_->text().trimmed();
    // An empty reason is no rejection: pressing Enter in a blank field leaves the input open and
    // the request waiting.
    if (busy_ || reason.isEmpty())
        return;
    const QString id = pending_.requestId;
    answer([&](DodedovChatSessionController& c) { c.rejectPendingWithReason(reason, id); });
}

void PermissionConfirmCard::openPrefixInput()
{
    if (busy_)
        return;
    // The field is seeded on each opening, so edits made before going back are lost. The seed has
    // to be set after the busy check, or a locked card would change its text.
    prefix_->setText(model_->computePrefixSeed());
    prefixInputOpen_ = true;
    rebuild();
}

void PermissionConfirmCard::submitPrefix()
{
    const QString text = prefix_->text().trimmed();
    // An emptied field means no rule: the request is allowed this once. Any other text, such as
    // "git commit:*", goes along as the edited rule content of an always-allow answer.
    if (text.isEmpty())
        resolve(ConfirmPendingChoice::allowOnce);
    else
        resolve(ConfirmPendingChoice::alwaysAllow, text);
}

void PermissionConfirmCard::openRejectInput()
{
    if (busy_)
        return;
    // Unlike the prefix, the reason is not reset here, so text typed before "Back" is still there
    // when the input is opened again for the same request.
    rejectInputOpen_ = true;
    rebuild();
}

void PermissionConfirmCard::closeInputs()
{
    // Leaves plan editing alone, since that mode changes the body and not the button row.
    rejectInputOpen_ = prefixInputOpen_ = false;
    rebuild();
}

void PermissionConfirmCard::startEditingPlan()
{
    if (busy_)
        return;
    // The editor starts from the same description that editedPlan later compares with. The mode
    // then lasts until another request arrives; nothing else clears it.
    plan_->setText(model_->input().description);
    editingPlan_ = true;
    rebuild();
}

void PermissionConfirmCard::toggleFullUrl()
{
    // Has no busy check, as it changes only what is shown; the URL can still be read while an
    // answer is on its way.
    fullUrlShown_ = !fullUrlShown_;
    rebuild();
}

void PermissionConfirmCard::rebuild()
{
    // A rebuild often starts inside the click handler of a button in the old content, so that
    // content must not be deleted on the spot. It is hidden at once, or old and new would both be
    // laid out until the event loop deletes it.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    const QColor accent = QColor::fromRgba(model_->accent());
    // The accent gives only its red, green and blue; the border's alpha is fixed at 115 of 255,
    // about 45 percent.
    setStyleSheet(QStringLiteral("#permission-card { background: white; border: 1px solid rgba(%1,%2,%3,115); border-radius: 12px; }")
                      .arg(accent.red())
                      .arg(accent.green())
                      .arg(accent.blue()));
    // Exit-plan cards carry the feedback field, and the other three modes each put an editor on
    // the card; these get a focus scope as their root.
    const bool focusScope = model_->isExitPlanMode() || editingPlan_ || prefixInputOpen_ || rejectInputOpen_;
    content_ = focusScope ? new AppFormFocusScope : new QWidget;
    auto* l = new QVBoxLayout(content_);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    if (permissionRisk(model_->input().riskLevel) == PermissionRisk::high) {
        auto* badge = new QWidget;
        badge->setObjectName(QStringLiteral("permission-high-risk"));
        badge->setStyleSheet(QStringLiteral("#permission-high-risk { background: rgba(239,68,68,30); border-radius: 8px; }"));
        auto* b = new QHBoxLayout(badge);
        b->setContentsMargins(8, 2, 8, 2);
        b->addWidget(new AppGlyphView(AppGlyph::warningTriangle, 14, QColor::fromRgba(AppColors::danger)));
        b->addWidget(cardText(I("High risk"), 12, AppColors::danger, QFont::DemiBold));
        auto* row = new QHBoxLayout;
        row->addWidget(badge);
        // The stretch keeps the badge as wide as its text instead of spanning the card.
        row->addStretch();
        l->addLayout(row);
    }
    l->addWidget(buildHeader());
    if (QWidget* body = buildBody())
        l->addWidget(body);
    if (model_->isExitPlanMode())
        l->addWidget(buildPlanControls());
    const QString explanation = model_->visibleExplanation();
    const QString hint = model_->visibleSuggestion();
    if (!explanation.isEmpty())
        l->addWidget(cardText(explanation, 12, AppColors::slate));
    if (!hint.isEmpty())
        l->addWidget(cardText(hint, 12, AppColors::muted));
    // The phrase check itself is in resolve; the buttons stay pressable whatever is typed here.
    if (pending_.typedPhrase) {
        l->addWidget(cardText(I(QStringLiteral("Type “{phrase}” to confirm"), {{QStringLiteral("phrase"), *pending_.typedPhrase}}), 12, AppColors::slate));
        l->addWidget(cardField(typed_, *pending_.typedPhrase, 1, 1, !busy_, AppTextInputAction::done, QStringLiteral("permission-typed-phrase")));
    }
    l->addWidget(buildButtons());
    layout_->addWidget(content_);
    // Runs the layout now, so the card's size is already right when the caller asks for it.
    layout_->activate();
}

QWidget* PermissionConfirmCard::buildHeader()
{
    const PermissionCardModel& m = *model_;
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    // Danger wins over the file icon: a dangerous call that also has a path shows the warning
    // triangle.
    const AppGlyph icon = m.isDangerous() ? AppGlyph::warningTriangle : m.filePath() ? AppGlyph::note : AppGlyph::helpCircle;
    l->addWidget(new AppGlyphView(icon, 18, QColor::fromRgba(m.accent())), 0, Qt::AlignTop);
    if (m.isShellTool()) {
        QLabel* name = cardText(m.input().toolName, 13, AppColors::ink, QFont::Bold);
        name->setWordWrap(false);
        l->addWidget(name);
        // A missing description and an empty one look the same: the tool name stands alone, with a
        // stretch keeping it to the left.
        const QString d = m.input().llmDescription.value_or(QString());
        if (!d.isEmpty()) {
            auto* desc = new AppElidedLabel;
            desc->setObjectName(QStringLiteral("permission-llm-description"));
            desc->setText(I("({description})", {{"description", d}}));
            desc->setTextColor(QColor::fromRgba(AppColors::muted));
            l->addWidget(desc, 1);
        } else {
            l->addStretch();
        }
    } else {
        // Wrapped, never cut: a cut MCP name could read as another server's.
        QLabel* title = cardText(m.headerTitle(), 13, AppColors::ink, QFont::Bold);
        title->setObjectName(QStringLiteral("permission-title"));
        l->addWidget(title, 1);
    }
    return row;
}

QWidget* PermissionConfirmCard::buildBody()
{
    const PermissionCardModel& m = *model_;
    // Editing takes the place of the body whatever its kind, so the plan is not shown twice.
    if (editingPlan_) {
        return cardField(plan_, I("Edit plan…"), 4, 12, !busy_, AppTextInputAction::newline, QStringLiteral("permission-plan-editor"));
    }
    switch (m.bodyKind()) {
    case PermissionBodyKind::shell: return buildShellBody();
    case PermissionBodyKind::mcp: return buildMcpBody();
    case PermissionBodyKind::browser: return buildBrowserBody();
    // Relies on the model having a path whenever it reports the file kind.
    case PermissionBodyKind::file: return buildFileBody(*m.filePath());
    case PermissionBodyKind::plain: break;
    }
    // An exit-plan card has a body even with no plan, so that the user sees the plan is empty;
    // other plain cards without visible text get none.
    if (m.visibleMainText().isEmpty() && !m.isExitPlanMode())
        return nullptr;
    const QString text = m.isExitPlanMode() && m.input().description.isEmpty() ? I("(No plan content yet)") : m.input().description;
    return scrollBox(cardText(text, 13, AppColors::ink), 260);
}

QWidget* PermissionConfirmCard::buildShellBody()
{
    QWidget* box = nullptr;
    // A command of exactly kLabelMaxChars still goes into a label; one character more switches to
    // the text view. The variable stays in scope for the else branch, and with no command at all
    // box stays null and column skips it.
    if (const auto command = model_->bashCommand(); command && command->size() > kLabelMaxChars) {
        // Longer than a label shows: a label would cut its end, where a command may hide what it
        // really runs. The whole command, marked, in a read-only view that lays out what is seen.
        auto* whole = new QPlainTextEdit;
        whole->setObjectName(QStringLiteral("permission-command"));
        whole->setReadOnly(true);
        whole->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        whole->setPlainText(displayText(OutsideText(*command), OutsideLines::many, std::numeric_limits<qsizetype>::max() / 2));
        // The view scrolls by itself, so it needs no scrollBox; its height equals the maximum the
        // label version gets.
        whole->setFixedHeight(260);
        box = whole;
    } else if (command) {
        QLabel* c = cardText(*command, 11, AppColors::ink, QFont::Normal, true);
        c->setObjectName(QStringLiteral("permission-command"));
        c->setContentsMargins(8, 6, 8, 6);
        box = scrollBox(c, 260);
    }
    const QString reason = model_->visibleReason(model_->input().description);
    return column({box, reason.isEmpty() ? nullptr : cardText(reason, 12, AppColors::slate)}, 8);
}

QWidget* PermissionConfirmCard::buildMcpBody()
{
    const PermissionCardModel& m = *model_;
    QWidget* content = nullptr;
    std::optional<Json> decoded;
    try {
        // Input that does not parse is no error here: decoded stays empty and the raw text is
        // shown as it came.
        decoded = parseJson(m.input().inputJson);
    } catch (...) {
    }
    if (!decoded) {
        content = cardText(m.input().inputJson, 11, AppColors::ink, QFont::Normal, true);
    } else if (decoded->is_object() && decoded->empty()) {
        content = cardText(I("No arguments"), 12, AppColors::muted);
    } else if (decoded->is_object()) {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->setContentsMargins(8, 6, 8, 6);
        l->setSpacing(4);
        for (auto it = decoded->begin(); it != decoded->end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            l->addWidget(cardText(key, 11, AppColors::muted));
            // Strings are shown bare, other values as indented JSON. For {"name": "x", "n": [1]}
            // the first block reads x without quotes and the second lists the array.
            const bool text = it.value().is_string();
            const QString shown = text ? QString::fromStdString(it.value().get<std::string>()) : prettyJson(it.value());
            QString file = text ? QString() : QStringLiteral("permission.json");
            // Playwright tools carry a script under "code", so that value is given a script's file
            // name instead, whatever its JSON type.
            if (key == u"code" && m.input().toolName.startsWith(QStringLiteral("mcp__playwright__")))
                file = QStringLiteral("permission.js");
            l->addWidget(code(shown, file));
            l->addSpacing(4);
        }
        content = w;
    } else {
        // Arrays, numbers, null and other values that are not objects have no keys to list and are
        // printed whole.
        content = code(prettyJson(*decoded), QStringLiteral("permission.json"));
    }
    const QString reason = m.visibleReason(m.input().description);
    return column({scrollBox(content, 220), reason.isEmpty() ? nullptr : cardText(reason, 12, AppColors::slate)}, 8);
}

QWidget* PermissionConfirmCard::buildBrowserBody()
{
    // Called for the browser kind alone, and counts on a prompt being there. The prompt must hold
    // either code or a URL: the URL is read without a check once code is absent.
    const BrowserPrompt prompt = *model_->browserPrompt();
    if (prompt.code)
        return column({scrollBox(code(*prompt.code, QStringLiteral("permission.js")), 220), cardText(prompt.description, 12, AppColors::slate)}, 8);
    const QString url = *prompt.url;
    // Cuts at the first "?" or "#": "host/path?q=1#top" is shown as "host/path". With neither
    // present the index is -1 and the URL stays whole.
    const qsizetype cut = url.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    QLabel* shortUrl = cardText(cut < 0 ? url : url.left(cut), 13, AppColors::ink);
    shortUrl->setObjectName(QStringLiteral("permission-url"));
    // Room for two lines of text; what a longer address loses here can be read through the toggle
    // below.
    shortUrl->setMaximumHeight(shortUrl->fontMetrics().lineSpacing() * 2 + 2);
    auto* toggle = new AppActionButton(fullUrlShown_ ? I("Hide full URL") : I("Full URL"), AppActionKind::text);
    toggle->onPressed([this] { toggleFullUrl(); });
    auto* toggleRow = new QWidget;
    auto* tl = new QHBoxLayout(toggleRow);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->addWidget(toggle);
    tl->addStretch();
    QWidget* full = nullptr;
    if (fullUrlShown_) {
        QLabel* f = cardText(url, 11, AppColors::ink, QFont::Normal, true);
        f->setObjectName(QStringLiteral("permission-full-url"));
        full = scrollBox(f, 220);
    }
    return column({shortUrl, cardText(prompt.description, 12, AppColors::slate), toggleRow, full}, 8);
}

QWidget* PermissionConfirmCard::buildFileBody(const QString& path)
{
    const PermissionCardModel& m = *model_;
    // Without arguments an empty object stands in, so the lookups below find nothing rather than
    // needing a check of their own.
    const Json args = m.arguments().value_or(Json::object());
    // Gives a value only for a key that exists and holds a string; a number or null under that key
    // counts as absent.
    auto text = [&](const char* key) -> std::optional<QString> {
        if (args.contains(key) && args.at(key).is_string())
            return QString::fromStdString(args.at(key).get<std::string>());
        return std::nullopt;
    };
    QWidget* pattern = nullptr;
    if (const auto p = text("pattern"))
        pattern = cardText(I("Pattern: {pattern}", {{"pattern", *p}}), 11, AppColors::ink, QFont::Normal, true);
    QWidget* panel = nullptr;
    // Tools other than Write and Edit get no panel, and neither does a Write without string
    // content; they show the pattern, if there is one, and the main text.
    if (m.input().toolName == u"Write" && text("content")) {
        panel = scrollBox(code(*text("content"), path), 220);
    } else if (m.input().toolName == u"Edit") {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->setContentsMargins(8, 6, 8, 6);
        l->setSpacing(4);
        if (const auto before = text("old_string")) {
            l->addWidget(cardText(I("Before replacement"), 11, AppColors::muted));
            l->addWidget(code(*before, path));
        }
        // An empty "new_string" still counts as present, so an edit that deletes text shows an
        // empty block under its heading.
        if (const auto after = text("new_string")) {
            l->addWidget(cardText(I("After replacement"), 11, AppColors::muted));
            l->addWidget(code(*after, path));
        }
        // Only the JSON value true counts; the string "true" or a missing key adds no note.
        if (args.value("replace_all", Json(false)) == Json(true))
            l->addWidget(cardText(I("Replace all matches"), 11, AppColors::muted));
        panel = scrollBox(w, 220);
    }
    const QString main = m.visibleMainText();
    return column({pattern, panel, main.isEmpty() ? nullptr : cardText(main, 13, AppColors::ink)}, 8);
}

QWidget* PermissionConfirmCard::buildPlanControls()
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    const auto& planFile = model_->input().planFilePath;
    if (planFile && openFile_) {
        auto* open = new AppActionButton(I("Open in editor"), AppActionKind::text);
        // The path is copied into the handler because planFile refers into the model, which
        // setPending replaces.
        if (!busy_)
            open->onPressed([this, path = *planFile] { openFile_(path); });
        auto* row = new QHBoxLayout;
        row->addWidget(open);
        row->addStretch();
        l->addLayout(row);
    }
    // One text serves both outcomes: resolve and resolveExtra read it through acceptFeedback when
    // the user decides.
    l->addWidget(cardField(feedback_, I("Additional feedback… (optional; sent on approval or used as the rejection reason)"), 1, 3, !busy_,
                           AppTextInputAction::newline, QStringLiteral("permission-feedback")));
    return w;
}

QWidget* PermissionConfirmCard::buildButtons()
{
    // An open input replaces the button row until "Back" closes it. If both flags are set, the
    // prefix editor wins.
    if (prefixInputOpen_)
        return buildPrefixEditor();
    if (rejectInputOpen_)
        return buildRejectInput();
    if (model_->hasRichButtons())
        return buildRichButtons();
    return buildLegacyButtons();
}

namespace {

AppActionButton* button(const QString& label, AppActionKind kind, bool busy, std::function<void()> action, const QString& name = {})
{
    auto* b = new AppActionButton(label, kind);
    // A busy button is still drawn but has no handler; the rebuild that ends the busy state brings
    // the handler back.
    if (!busy)
        b->onPressed(std::move(action));
    if (!name.isEmpty())
        b->setObjectName(name);
    return b;
}

QWidget* rightAligned(std::initializer_list<QWidget*> children)
{
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch();
    for (QWidget* c : children)
        if (c)
            l->addWidget(c);
    return w;
}

} // namespace

QWidget* PermissionConfirmCard::buildLegacyButtons()
{
    const PermissionCardInput& in = model_->input();
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch();
    l->addWidget(button(permissionLabel(in.cancelLabel), AppActionKind::text, busy_, [this] { resolveLegacy(false); },
                        QStringLiteral("permission-cancel")));
    // Dropped once editing has begun, since pressing it again would overwrite the edits with the
    // original plan.
    if (model_->isExitPlanMode() && !editingPlan_)
        l->addWidget(button(I("Edit plan"), AppActionKind::text, busy_, [this] { startEditingPlan(); }, QStringLiteral("permission-edit-plan")));
    // Each handler holds its own copy of the approval, as the loop variable refers into the model
    // and would dangle after the next setPending.
    for (const PlanExitApproval& a : in.planApprovals)
        l->addWidget(button(permissionLabel(a.label), AppActionKind::secondary, busy_, [this, a] { resolveExtra(a); }));
    AppActionButton* confirm = button(permissionLabel(in.confirmLabel), AppActionKind::primary, busy_, [this] { resolveLegacy(true); },
                                      QStringLiteral("permission-confirm"));
    confirm->setDestructive(model_->isDangerous());
    confirm->setLoading(busy_);
    l->addWidget(confirm);
    return w;
}

QWidget* PermissionConfirmCard::buildRichButtons()
{
    const PermissionCardModel& m = *model_;
    const bool hasSuggestions = !m.input().suggestions.empty();
    QWidget* summary = nullptr;
    if (hasSuggestions) {
        QLabel* s = cardText(m.authorizationSummary(), 12, AppColors::muted);
        s->setObjectName(QStringLiteral("permission-scope"));
        summary = s;
    }
    auto* split = new QWidget;
    split->setObjectName(QStringLiteral("permission-reject-split"));
    auto* sl = new QHBoxLayout(split);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(0);
    // The reject control has two halves: the text denies at once, the arrow opens the reason input
    // first.
    sl->addWidget(button(I("Reject"), AppActionKind::text, busy_, [this] { resolve(ConfirmPendingChoice::deny); },
                         QStringLiteral("permission-reject")));
    auto* arrow = new AppGlyphButton(AppGlyph::arrowDropDown, 16, QColor::fromRgba(AppColors::slate));
    arrow->setObjectName(QStringLiteral("permission-reject-feedback"));
    arrow->setAccessibleName(I("Reject with feedback"));
    // This button is not made by the button helper, so busy disables it rather than leaving its
    // handler out.
    arrow->setEnabled(!busy_);
    connect(arrow, &QAbstractButton::clicked, this, [this] { openRejectInput(); });
    sl->addWidget(arrow);
    AppActionButton* once = button(I("Allow once"), AppActionKind::text, busy_, [this] { resolve(ConfirmPendingChoice::allowOnce); },
                                   QStringLiteral("permission-allow-once"));
    // A single button shows the loading state: "Allow once" when it is the only way to allow,
    // otherwise the always-allow button.
    once->setLoading(busy_ && !hasSuggestions);
    AppActionButton* always = nullptr;
    if (hasSuggestions) {
        always = button(m.authorizationButtonLabel(), AppActionKind::primary, busy_, [this] {
            // With an editable prefix the press only opens the editor, and submitPrefix gives the
            // answer. Otherwise the rule is accepted as suggested, with no edited content.
            if (model_->editablePrefix())
                openPrefixInput();
            else
                resolve(ConfirmPendingChoice::alwaysAllow);
        }, QStringLiteral("permission-allow-always"));
        always->setDestructive(m.isDangerous());
        always->setLoading(busy_);
    }
    return column({summary, rightAligned({split, once, always})}, 8);
}

// A field that submits on Enter, over "Back" and the button that submits it too.
QWidget* PermissionConfirmCard::buildInputArea(AppTextField* field, const QString& submitLabel, bool danger, const QString& submitName,
                                               std::function<void()> submit)
{
    // Enter stays connected while busy, so submit has to guard itself; both functions passed in
    // end up behind the busy check.
    connect(field, &AppTextField::submitted, this, [submit] { submit(); });
    AppActionButton* send = button(submitLabel, AppActionKind::primary, busy_, submit, submitName);
    send->setDestructive(danger);
    send->setLoading(busy_);
    return column({field, rightAligned({button(I("Back"), AppActionKind::text, busy_, [this] { closeInputs(); }), send})}, 8);
}

QWidget* PermissionConfirmCard::buildPrefixEditor()
{
    // Submits under the same label and danger colour as the always-allow button that led here.
    return buildInputArea(cardField(prefix_, I("Command prefix rule (e.g. git commit:*)"), 1, 2, !busy_, AppTextInputAction::done,
                                    QStringLiteral("permission-prefix")),
                          model_->authorizationButtonLabel(), model_->isDangerous(), QStringLiteral("permission-prefix-submit"),
                          [this] { submitPrefix(); });
}

QWidget* PermissionConfirmCard::buildRejectInput()
{
    // Sending a reason always rejects, so the button is marked as destructive whatever the tool's
    // own danger.
    return buildInputArea(cardField(rejectReason_, I("Tell the AI what you want to do…"), 1, 3, !busy_, AppTextInputAction::done,
                                    QStringLiteral("permission-reject-reason")),
                          I("Reject and send"), true, QStringLiteral("permission-reject-send"), [this] { rejectWithReason(); });
}

} // namespace tallisk
