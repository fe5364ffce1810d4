/*
 * Shows configured hooks and turns them into requests for the AI. The event list counts hooks per
 * event; an event dialog lists that event's matcher groups as rows, and a row opens a dialog with
 * the hook's fields. From either dialog a prompt is built out of the hook's JSON, with header
 * values and secrets redacted, and passed to the caller's onAskAi callback. handoffHookPrompt()
 * can carry such a text to the clipboard and the main page's composer. The widgets do not change
 * the configuration themselves: deleting goes through a callback, and new data arrives through
 * setOptions(), which rebuilds the content.
 */
#include "app/settings/hooks/hook_browser.h"
#include "app/components/shown_texts_language.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/menu/app_diagnostic_configuration.h"
#include "app/router/app_router.h"
#include "app/settings/mcp/mcp_server_cards.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_scaffold.h"
#include "app/state/shared_ui_state.h"
#include "utils/hooks/hook_event_docs.h"
#include "utils/hooks/hook_matcher.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Plain text format matters here because many of these strings come from hook configurations: a
// command with "<b>" in it must appear as typed and not be read as markup.
QLabel* hbText(const QString& s, QRgb rgb = AppColors::muted, int px = 12, bool wrap = true)
{
    auto* l = plainLabel(s);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// Picks the one value that best tells hooks of a type apart in a list. The casts rely on type()
// agreeing with the object's real class.
QString hbMainText(const HookConfig& c)
{
    switch (c.type()) {
    case HookType::command: return static_cast<const CommandHookConfig&>(c).command;
    case HookType::prompt: return static_cast<const PromptHookConfig&>(c).prompt;
    case HookType::agent: return static_cast<const AgentHookConfig&>(c).prompt;
    case HookType::http: return static_cast<const HttpHookConfig&>(c).url;
    }
    return {};
}

// dump() without an indent gives a single line, which keeps the JSON to one line of the prompt.
QString hbCompact(const Json& json)
{
    return QString::fromStdString(json.dump());
}

Json hbGroupsJson(const QList<HookMatcherGroup>& groups)
{
    Json out = Json::array();
    for (const HookMatcherGroup& g : groups)
        out.push_back(g.toJson());
    return out;
}

QString hbEventDocText(const QString& source)
{
    return I(source);
}

} // namespace

// Counts hooks, not groups: two groups with 2 and 3 hooks give 5, and a group without hooks adds
// nothing.
int hookCount(HookEvent event, const HooksConfig& hooks)
{
    int n = 0;
    for (const HookMatcherGroup& g : hookGroupsFor(hooks, HookEventX::wireName(event)))
        n += int(g.hooks.size());
    return n;
}

int totalHookCount(const HooksConfig& hooks)
{
    int n = 0;
    for (HookEvent e : HookEventX::values())
        n += hookCount(e, hooks);
    return n;
}

// Events with hooks come first, and both halves keep the order of values(). With counts 0, 2, 1
// for events A, B, C the result is B, C, A.
QList<HookEvent> orderedHookEvents(const HooksConfig& hooks)
{
    QList<HookEvent> with, without;
    for (HookEvent e : HookEventX::values())
        (hookCount(e, hooks) > 0 ? with : without) << e;
    return with + without;
}

std::pair<SettingsIcon, QString> hookTypeInfo(const HookConfig& config)
{
    switch (config.type()) {
    case HookType::command: return {SettingsIcon::terminal, I(QStringLiteral("Command"))};
    case HookType::prompt: return {SettingsIcon::chatBubble, I(QStringLiteral("Prompt"))};
    case HookType::agent: return {SettingsIcon::robot, I(QStringLiteral("Subagent"))};
    case HookType::http: return {SettingsIcon::globe, QStringLiteral("HTTP")};
    }
    return {SettingsIcon::webhook, I(QStringLiteral("Unknown type"))};
}

// Lists what is set, in display order: the common fields first, then those of the hook's type,
// then the run options. Optional fields that are unset get no entry, so the detail dialog shows no
// blank values.
QList<std::pair<QString, QString>> hookFields(const HookConfig& config)
{
    QList<std::pair<QString, QString>> out;
    out.append({I(QStringLiteral("Type")), hookTypeInfo(config).second});
    // A missing matcher and an empty one mean the same and both read "All".
    out.append({I(QStringLiteral("Matcher")), config.matcher && !config.matcher->isEmpty() ? *config.matcher : I(QStringLiteral("All"))});
    if (config.condition)
        out.append({I(QStringLiteral("Condition")), *config.condition});
    switch (config.type()) {
    case HookType::http: {
        const auto& h = static_cast<const HttpHookConfig&>(config);
        out.append({QStringLiteral("URL"), h.url});
        if (h.headers && !h.headers->isEmpty()) {
            QStringList lines;
            for (const auto& [k, v] : *h.headers)
                lines << k + QStringLiteral(": ") + v;
            out.append({I(QStringLiteral("Headers")), lines.join(QLatin1Char('\n'))});
        }
        break;
    }
    case HookType::agent:
    case HookType::prompt: {
        // Agent and prompt hooks are separate classes with the same two fields, so each field
        // needs the cast that fits the type.
        const QString& prompt = config.type() == HookType::agent ? static_cast<const AgentHookConfig&>(config).prompt
                                                                 : static_cast<const PromptHookConfig&>(config).prompt;
        const std::optional<QString>& model = config.type() == HookType::agent ? static_cast<const AgentHookConfig&>(config).model
                                                                               : static_cast<const PromptHookConfig&>(config).model;
        out.append({I(QStringLiteral("Prompt")), prompt});
        if (model)
            out.append({I(QStringLiteral("Model")), *model});
        break;
    }
    case HookType::command: {
        const auto& c = static_cast<const CommandHookConfig&>(config);
        out.append({I(QStringLiteral("Command")), c.command});
        if (c.shell)
            out.append({QStringLiteral("Shell"), *c.shell});
        break;
    }
    }
    // The count is divided by a million to get whole seconds: 90000000 is shown as "90 s".
    if (config.timeout)
        out.append({I(QStringLiteral("Timeout")),
                    I(QStringLiteral("{seconds} s"), {{QStringLiteral("seconds"), QString::number(config.timeout->count() / 1000000)}})});
    if (config.statusMessage)
        out.append({I(QStringLiteral("Status message")), *config.statusMessage});
    if (config.once)
        out.append({I(QStringLiteral("Run count")), I(QStringLiteral("Once"))});
    if (config.async)
        out.append({I(QStringLiteral("Run mode")), I(QStringLiteral("Async"))});
    return out;
}

QString hookSourceLabel(HookSource source)
{
    switch (source) {
    case HookSource::user: return I(QStringLiteral("Global"));
    case HookSource::project: return I(QStringLiteral("Project"));
    case HookSource::local: return I(QStringLiteral("Local"));
    case HookSource::policy: return I(QStringLiteral("Policy"));
    case HookSource::plugin: return I(QStringLiteral("Plugin"));
    case HookSource::session: return I(QStringLiteral("Session"));
    }
    return I(QStringLiteral("Built-in"));
}

// Returns a copy in which the values under a "headers" object are replaced, at whatever depth it
// sits; the recursion goes through arrays and objects. Header names stay, so the reader still sees
// which headers are set. Values outside "headers" are kept here, and the prompt builders run
// redactSecretsForSharing() over the finished text for those.
Json redactHookJson(const Json& json)
{
    // Matches a value that is nothing but a variable reference, with an optional Bearer prefix.
    // "$API_TOKEN", "${API_TOKEN}" and "Bearer $API_TOKEN" match, as they name a variable without
    // giving its content; "Bearer abc" and "$API_TOKEN-x" do not.
    static const QRegularExpression envOnly(QStringLiteral("^(Bearer\\s+)?\\$(\\{[A-Za-z_][A-Za-z0-9_]*\\}|[A-Za-z_][A-Za-z0-9_]*)$"));
    if (json.is_array()) {
        Json out = Json::array();
        for (const Json& item : json)
            out.push_back(redactHookJson(item));
        return out;
    }
    if (!json.is_object())
        return json;
    Json out = Json::object();
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.key() == "headers" && it.value().is_object()) {
            Json headers = Json::object();
            for (auto h = it.value().begin(); h != it.value().end(); ++h) {
                // A value that is not a string is redacted too; the type check also has to come
                // before get<std::string>(), which throws on other types.
                const bool keep = h.value().is_string() && envOnly.match(QString::fromStdString(h.value().get<std::string>())).hasMatch();
                headers[h.key()] = keep ? h.value() : Json("<redacted>");
            }
            out[it.key()] = headers;
        } else
            out[it.key()] = redactHookJson(it.value());
    }
    return out;
}

// Builds the text for adding or changing hooks of one event. It ends with an open heading, so the
// user can type the wish right after it.
QString buildHookAddPrompt(const HooksConfig& hooks, bool add, HookEvent event, const QString& targetLabel, const std::optional<QString>& writeHint)
{
    // The hint, when given, takes the label's place as the target named to the AI.
    const QString target = writeHint.value_or(targetLabel);
    const QString wire = HookEventX::wireName(event);
    const QList<HookMatcherGroup> groups = hookGroupsFor(hooks, wire);
    QStringList lines;
    lines << (add ? I(QStringLiteral("Add a hook for me.")) : I(QStringLiteral("Change a hook for me.")));
    lines << I(QStringLiteral("Event: {name} ({summary})"), {{QStringLiteral("name"), wire}, {QStringLiteral("summary"), hbEventDocText(hookEventDoc(event).when)}});
    lines << I(QStringLiteral("Write to: {target}"), {{QStringLiteral("target"), target}});
    if (add || groups.isEmpty()) {
        lines << QString() << I(QStringLiteral("What I want:"));
    } else {
        lines << I(QStringLiteral("Current:")) << hbCompact(redactHookJson(hbGroupsJson(groups))) << QString() << I(QStringLiteral("What I want changed:"));
    }
    // Commands and URLs carry credentials too ("curl -H 'Authorization: …'", "?token=…").
    return redactSecretsForSharing(lines.join(QLatin1Char('\n')));
}

// The counterpart of buildHookAddPrompt() for a single hook: it quotes just this hook's JSON, not
// the event's groups.
QString buildHookEditPrompt(const HookConfig& config, const QString& targetLabel, const std::optional<QString>& writeHint)
{
    return redactSecretsForSharing(
        I(QStringLiteral("Change this hook for me.\nWrite to: {target}\nCurrent: {config}\n\nWhat I want changed:"),
          {{QStringLiteral("target"), writeHint.value_or(targetLabel)}, {QStringLiteral("config"), hbCompact(redactHookJson(config.toJson()))}}));
}

// The clipboard is filled first, so the text is there to paste even when the function stops before
// navigating.
void handoffHookPrompt(QWidget* context, StateContainer& container, const QString& text)
{
    QPointer<QWidget> alive = context;
    const QString prompt = redactSecretsForSharing(text);
    QGuiApplication::clipboard()->setText(prompt);
    // A context that is null, destroyed or hidden means the user has left the place the request
    // came from, so no navigation is forced on them.
    if (!alive || !alive->isVisible())
        return;
    // After the navigation: the main page it builds takes the text once its composer shows.
    if (AppRouter* router = rootNavigator())
        router->go(QStringLiteral("/"));
    container.read(pendingComposerAppendProvider).set(prompt);
}

// The text limit equals a scale of 1.3, since 13 × 1.3 = 16.9. Larger text, or a width under 400,
// puts the label above its value.
bool hookDetailLabelBeside(int width, double textScale)
{
    return width >= 400 && 13 * textScale <= 16.9;
}

HookCountBadge::HookCountBadge(int count, QWidget* parent) : QWidget(parent), count_(count)
{
    setObjectName(QStringLiteral("hookCountBadge"));
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setAccessibleName(QString::number(count));
}

// Seven pixels of padding on each side of the number, but at least 20 wide, so that a narrow digit
// in the 18 px high badge still gets a pill and not an upright oval.
QSize HookCountBadge::sizeHint() const
{
    return {std::max(20, fontMetrics().horizontalAdvance(QString::number(count_)) + 14), 18};
}

void HookCountBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xDC, 0xFC, 0xE7));
    const QRectF r = QRectF(rect()).adjusted(0, 0, 0, 0);
    // A radius of half the height makes both ends full half circles.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(QColor::fromRgba(AppColors::deepGreen));
    p.drawText(rect(), Qt::AlignCenter, QString::number(count_));
}

// The rows are a snapshot of the hooks passed in; the list does not follow later changes. shown_
// records the wire names in the order displayed.
HookEventList::HookEventList(const HooksConfig& hooks, std::function<void(HookEvent)> onTap, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("hookEventList"));
    auto* group = new SettingsGroup;
    for (HookEvent e : orderedHookEvents(hooks)) {
        const int n = hookCount(e, hooks);
        const QString wire = HookEventX::wireName(e);
        shown_ << wire;
        // An event without hooks gets no badge instead of a zero. A missing onTap is passed on as
        // an empty function, since wrapping it in a lambda would hide that there is nothing to
        // call.
        auto* row = new SettingsNavRow({.title = wire,
                                        .subtitle = hbEventDocText(hookEventDoc(e).when),
                                        .trailing = n > 0 ? new HookCountBadge(n) : nullptr,
                                        .onTap = onTap ? std::function<void()>([onTap, e] { onTap(e); }) : std::function<void()>()});
        row->setObjectName(QStringLiteral("hookEventRow"));
        row->setProperty("hookEvent", wire);
        group->addRow(row);
    }
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(group);
}

HookSourceChip::HookSourceChip(HookSource source, QWidget* parent) : QWidget(parent), text_(hookSourceLabel(source))
{
    setObjectName(QStringLiteral("hookSourceChip"));
    // The chip paints its text itself, so it registers text_ to be kept up to date. A new text can
    // be wider, which is why the layout is told as well as the painting.
    followKeptTexts(this, [this](const auto& follow) { follow(text_); }, [this] {
        updateGeometry();
        update();
    });
    QFont f = font();
    f.setPixelSize(10);
    setFont(f);
    setAccessibleName(text_);
}

QSize HookSourceChip::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text_) + 12, 16};
}

void HookSourceChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xEE, 0xF0, 0xF3));
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    p.setPen(QColor::fromRgba(AppColors::slate));
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// The config must not be null: the row reads it at once. It reads config_ and not the parameter,
// which has been moved from by then.
HookRow::HookRow(HookConfigPtr config, std::function<void()> onTap, std::function<void()> onDelete, bool showSource, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), onTap_(std::move(onTap))
{
    setObjectName(QStringLiteral("hookRow"));
    setCursor(Qt::PointingHandCursor);
    const auto [icon, label] = hookTypeInfo(*config_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(10);
    row->addWidget(new SettingsIconView(icon, 18, QColor::fromRgba(AppColors::slate)), 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    auto* type = hbText(label, AppColors::ink, 13, false);
    type->setObjectName(QStringLiteral("hookRowType"));
    first->addWidget(type);
    if (showSource)
        first->addWidget(new HookSourceChip(config_->source));
    first->addStretch(1);
    lines->addLayout(first);
    auto* main = new AppElidedLabel;
    main->setObjectName(QStringLiteral("hookRowMain"));
    QFont mono(QStringLiteral("monospace"));
    // If no family is called "monospace", the hint makes Qt look for another fixed-width font.
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    main->setFont(mono);
    main->setTextColor(QColor::fromRgba(AppColors::muted));
    main->setText(hbMainText(*config_));
    lines->addWidget(main);
    row->addLayout(lines, 1);
    // The slot has its width even without a remove button, so the texts and chevrons line up
    // between rows that can be deleted and rows that cannot.
    auto* slot = new QWidget;
    slot->setFixedWidth(32);
    auto* sl = new QHBoxLayout(slot);
    sl->setContentsMargins(0, 0, 0, 0);
    if (onDelete) {
        auto* button = new SettingsIconActionButton(I(QStringLiteral("Remove")), SettingsIcon::close, onDelete);
        button->setObjectName(QStringLiteral("hookRemoveButton"));
        remove_ = button;
        // Starts hidden; enterEvent() and leaveEvent() show and hide the button with the pointer.
        removeVisibility_ = new McpRowActionVisibility(button, false);
        sl->addWidget(removeVisibility_);
    }
    row->addWidget(slot);
    row->addWidget(new SettingsIconView(SettingsIcon::chevronRight, 16, QColor::fromRgba(AppColors::muted)), 0, Qt::AlignVCenter);
}

void HookRow::mouseReleaseEvent(QMouseEvent* event)
{
    // Acts on release, and only if the pointer is still inside, so a press can be called off by
    // dragging away. The callback runs before the base class gets the event, so it must not delete
    // the row directly.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
    QWidget::mouseReleaseEvent(event);
}

void HookRow::enterEvent(QEnterEvent* event)
{
    // The pointer is set only when the row was given an onDelete callback.
    if (removeVisibility_)
        removeVisibility_->setForceVisible(true);
    QWidget::enterEvent(event);
}

void HookRow::leaveEvent(QEvent* event)
{
    if (removeVisibility_)
        removeVisibility_->setForceVisible(false);
    QWidget::leaveEvent(event);
}

HookDialogHeader::HookDialogHeader(const QString& title, const std::optional<QString>& subtitle, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("hookDialogHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = hbText(title, AppColors::ink, 16, false);
    QFont f = t->font();
    f.setWeight(QFont::DemiBold);
    t->setFont(f);
    texts->addWidget(t);
    if (subtitle)
        texts->addWidget(hbText(*subtitle, AppColors::muted, 12));
    row->addLayout(texts, 1);
    auto* close = new SettingsIconActionButton(I(QStringLiteral("Close")), SettingsIcon::close, std::move(onClose));
    close->setObjectName(QStringLiteral("hookDialogClose"));
    row->addWidget(close, 0, Qt::AlignTop);
}

HookEmptyState::HookEmptyState(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("hookEmptyState"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 16, 0, 16);
    column->setAlignment(Qt::AlignCenter);
    column->addWidget(new SettingsIconView(SettingsIcon::webhook, 28, QColor::fromRgba(AppColors::muted)), 0, Qt::AlignHCenter);
    auto* a = hbText(I(QStringLiteral("This event has no hooks yet")), AppColors::slate, 13);
    a->setAlignment(Qt::AlignCenter);
    column->addWidget(a);
    auto* b = hbText(I(QStringLiteral("Describe what you want and the AI will write it for you.")));
    b->setAlignment(Qt::AlignCenter);
    column->addWidget(b);
}

HookEventDialog::HookEventDialog(HookEventDialogOptions options, QWidget* parent) : QWidget(parent), o_(std::move(options))
{
    setObjectName(QStringLiteral("hookEventDialog"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

// Wraps the dialog in a scroll area below a fixed header and opens it over the window of context,
// which must not be null. The returned dialog lets the caller refresh it with setOptions().
HookEventDialog* HookEventDialog::open(QWidget* context, HookEventDialogOptions options)
{
    // Fetched before the options are moved into the dialog; afterwards the event has to be read
    // from dialog->o_.
    const HookEventDoc doc = hookEventDoc(options.event);
    auto* dialog = new HookEventDialog(std::move(options));
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(dialog);
    scroll->setMinimumHeight(360);
    auto* body = new QWidget;
    auto* bl = new QVBoxLayout(body);
    bl->setContentsMargins(0, 0, 0, 0);
    // The route is looked up on the click because it does not exist yet at this point: it is
    // created last, around the finished shell.
    auto* header = new HookDialogHeader(HookEventX::wireName(dialog->o_.event), hbEventDocText(doc.when), [dialog] {
        if (AppDialogRoute* r = AppDialogRoute::of(dialog))
            r->close();
    });
    bl->addWidget(header);
    bl->addWidget(scroll, 1);
    auto* shell = new AppDialogShell({.body = body, .width = 560, .maxHeight = 620});
    new AppDialogRoute(context->window(), shell);
    return dialog;
}

// Replaces the whole set of options, not single fields. The header that open() put above the
// scroll area is not part of the content and stays as it was.
void HookEventDialog::setOptions(HookEventDialogOptions options)
{
    o_ = std::move(options);
    rebuild();
}

// Decides between the wording for adding and for editing. When layerHooks is given it is consulted
// in place of the groups on screen, so the dialog can list hooks and still offer to add one to a
// layer that has none for this event.
bool HookEventDialog::hasHooks() const
{
    if (o_.layerHooks) {
        for (const HookMatcherGroup& g : hookGroupsFor(*o_.layerHooks, HookEventX::wireName(o_.event)))
            if (!g.hooks.isEmpty())
                return true;
        return !hookGroupsFor(*o_.layerHooks, HookEventX::wireName(o_.event)).isEmpty();
    }
    return !o_.groups.isEmpty();
}

QString HookEventDialog::askAiLabel() const
{
    return hasHooks() ? I(QStringLiteral("Ask AI to edit")) : I(QStringLiteral("Ask AI to add"));
}

QString HookEventDialog::askAiPrompt() const
{
    // Without layerHooks the shown groups are put into a map of one entry, keyed by the wire name,
    // because buildHookAddPrompt() looks the event's groups up by that name.
    const HooksConfig map = o_.layerHooks ? *o_.layerHooks : HooksConfig{{HookEventX::wireName(o_.event), o_.groups}};
    // Uses the same hasHooks() as the button's label, so the label and the prompt cannot disagree.
    return buildHookAddPrompt(map, !hasHooks(), o_.event, o_.targetLabel, o_.writeHint);
}

void HookEventDialog::askAi()
{
    if (o_.onAskAi)
        o_.onAskAi(askAiPrompt());
}

// Searches content_ and not the dialog, because after a rebuild the old rows can still be children
// of the dialog until they are deleted.
QList<HookRow*> HookEventDialog::rows() const
{
    return content_ ? content_->findChildren<HookRow*>() : QList<HookRow*>();
}

void HookEventDialog::rebuild()
{
    // A rebuild can be started from inside the old content, for instance when a row's remove
    // button leads to setOptions(). Deleting it at once would destroy a widget whose handler is
    // still running, so it is hidden, which frees its place in the layout, and deleted later.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const HookEventDoc doc = hookEventDoc(o_.event);
    if (o_.header)
        column->addWidget(o_.header());
    if (doc.matcherHint)
        column->addWidget(hbText(I(QStringLiteral("Matches {hint}"), {{QStringLiteral("hint"), hbEventDocText(*doc.matcherHint)}})));
    if (o_.groups.isEmpty())
        column->addWidget(new HookEmptyState);
    // Copies for the row callbacks, which then do not depend on o_ after setOptions() has replaced
    // it.
    const std::function<void(QString)> onAskAi = o_.onAskAi;
    const QString target = o_.targetLabel;
    const std::optional<QString> hint = o_.writeHint;
    for (const HookMatcherGroup& group : o_.groups) {
        auto* block = new QWidget;
        block->setObjectName(QStringLiteral("hookGroupBlock"));
        auto* bl = new QVBoxLayout(block);
        bl->setContentsMargins(0, 0, 0, 0);
        bl->setSpacing(0);
        auto* head = new QHBoxLayout;
        auto* matcher = hbText(group.matcher && !group.matcher->isEmpty() ? *group.matcher : I(QStringLiteral("All")), AppColors::ink, 13, false);
        matcher->setObjectName(QStringLiteral("hookGroupMatcher"));
        head->addWidget(matcher, 1);
        auto* count = hbText(ICount(group.hooks.size(), QStringLiteral("1 hook"), QStringLiteral("{count} hooks")), AppColors::muted, 12, false);
        count->setObjectName(QStringLiteral("hookGroupCount"));
        head->addWidget(count);
        bl->addLayout(head);
        // A matcher that can never match is said here, where the user looks for why a hook never runs.
        QStringList problems;
        // The group's own matcher is checked first, then each hook's. A message already listed is
        // not repeated, so three hooks with the same bad matcher give one warning.
        if (const std::optional<QString> p = hookMatcherProblem(group.matcher))
            problems << *p;
        for (const HookConfigPtr& hook : group.hooks)
            if (const std::optional<QString> p = hookMatcherProblem(hook->matcher); p && !problems.contains(*p))
                problems << *p;
        for (const QString& p : problems) {
            auto* warning = hbText(p, AppColors::danger);
            warning->setObjectName(QStringLiteral("hookMatcherProblem"));
            bl->addWidget(warning);
        }
        for (const HookConfigPtr& hook : group.hooks) {
            std::function<void()> del;
            // Without canDelete each hook may be removed; with it, only those it accepts. In the
            // other cases del stays empty, and HookRow then makes no button.
            if (o_.onDelete && (!o_.canDelete || o_.canDelete(*hook))) {
                // The callback is copied because calling it may replace o_, which would otherwise
                // destroy the function while it runs. The group and the hook are copied along with
                // it.
                auto onDelete = o_.onDelete;
                del = [onDelete, group, hook] { onDelete(group, hook); };
            }
            // The guard goes null when the dialog is destroyed, so a late tap does nothing instead
            // of using a dead pointer as context.
            QPointer<HookEventDialog> self = this;
            bl->addWidget(new HookRow(hook, [self, hook, onAskAi, target, hint] {
                if (self)
                    showHookDetailDialog(self, hook, onAskAi, target, hint);
            }, del, o_.showSource));
        }
        column->addWidget(new SettingsCard(block, 12));
    }
    column->addWidget(hbText(hbEventDocText(doc.behavior)));
    if (o_.onAskAi) {
        auto* ask = new AppActionButton(askAiLabel(), AppActionKind::text);
        ask->setObjectName(QStringLiteral("hookAskAi"));
        ask->onPressed([this] { askAi(); });
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(ask);
        column->addLayout(row);
    }
    column->addStretch(1);
    column_->addWidget(content_);
}

// The fields are read once, here, so the dialog keeps showing the hook as it was when opened.
HookDetailDialog::HookDetailDialog(HookConfigPtr config, std::function<void(QString)> onAskAi, QString targetLabel, std::optional<QString> writeHint,
                                   QWidget* parent)
    : QWidget(parent), config_(std::move(config))
{
    setObjectName(QStringLiteral("hookDetailDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The scale is the real font size against a base of 13 px. With the fixed width of 540 only
    // the scale decides: a 16 px font gives 16, within the 16.9 limit, and keeps labels beside the
    // values, while 17 px stacks them.
    const double scale = QFontInfo(font()).pixelSize() / 13.0;
    const bool beside = hookDetailLabelBeside(540, scale);
    for (const auto& [label, value] : hookFields(*config_)) {
        auto* entry = new QWidget;
        entry->setObjectName(QStringLiteral("hookDetailEntry"));
        QBoxLayout* l = beside ? static_cast<QBoxLayout*>(new QHBoxLayout(entry)) : static_cast<QBoxLayout*>(new QVBoxLayout(entry));
        l->setContentsMargins(0, 0, 0, 0);
        auto* name = hbText(label, AppColors::muted, 12, false);
        // A shared width lines the values up in a column; stacked labels need none.
        if (beside)
            name->setFixedWidth(110);
        l->addWidget(name, 0, Qt::AlignTop);
        auto* v = hbText(value, AppColors::ink, 13);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->addWidget(v, 1);
        column->addWidget(entry);
    }
    if (onAskAi) {
        auto* ask = new AppActionButton(I(QStringLiteral("Ask AI to edit this one")), AppActionKind::text);
        ask->setObjectName(QStringLiteral("hookAskAiOne"));
        // The callback holds the config and not the dialog, so building the prompt needs nothing
        // from this widget.
        HookConfigPtr c = config_;
        ask->onPressed([onAskAi, c, targetLabel, writeHint] { onAskAi(buildHookEditPrompt(*c, targetLabel, writeHint)); });
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(ask);
        column->addLayout(row);
    }
}

AppDialogRoute* showHookDetailDialog(QWidget* context, HookConfigPtr config, std::function<void(QString)> onAskAi, const QString& targetLabel,
                                     const std::optional<QString>& writeHint)
{
    // Read before the config is moved into the dialog, which leaves the local pointer empty.
    const QString subtitle = hookTypeInfo(*config).second;
    auto* dialog = new HookDetailDialog(std::move(config), onAskAi, targetLabel, writeHint);
    auto* body = new QWidget;
    auto* bl = new QVBoxLayout(body);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(12);
    bl->addWidget(new HookDialogHeader(I(QStringLiteral("Hook details")), subtitle, [dialog] {
        if (AppDialogRoute* r = AppDialogRoute::of(dialog))
            r->close();
    }));
    bl->addWidget(dialog);
    auto* shell = new AppDialogShell({.body = body, .width = 560, .maxHeight = 560});
    return new AppDialogRoute(context->window(), shell);
}

} // namespace tallisk
