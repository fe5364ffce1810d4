/*
 * Shows MCP servers as cards and rows and carries out what their menus ask for. A runtime card
 * takes its status, menu and badges from its options when it is built, and loads the server's
 * catalog each time it is opened. Menu choices go through runAction() to the connection manager or
 * to the configuration store; after a change the card calls its owner's callback rather than
 * updating itself. switchMcpServer() holds the rules for switching between the project and
 * personal layers. Text that comes from servers or configuration files passes through
 * displayText() or plain labels, so that it is not taken for markup.
 */
#include "app/settings/mcp/mcp_server_cards.h"

#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_scaffold.h"
#include "app/settings/settings_typography.h"
#include "app/state/mcp/mcp_providers.h"
#include "platform/outside_text.h"
#include "services/mcp/official_registry.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Limits only what is drawn: 15 names show 12 lines and "…and 3 more".
constexpr int mcKListShown = 12;

// The size is in pixels and the colour goes through the palette; callers that need wrapping turn
// it on themselves.
QLabel* mcSmallText(const QString& text, QRgb rgb = AppColors::muted, int px = 12)
{
    // Servers' names, addresses and answers land here.
    QLabel* l = plainLabel(text);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// Colour and accessible name are fixed when the dot is made, so a new status needs a new dot. The
// accessible name says in words what the colour says to the eye.
class mcStatusDot : public QWidget {
public:
    mcStatusDot(McpConnectionStatus status, QWidget* parent) : QWidget(parent), color_(mcpStatusColor(status))
    {
        setFixedSize(10, 10);
        setAccessibleName(mcpStatusText(status));
        setObjectName(QStringLiteral("mcpStatusDot"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        // One pixel stays free on each side, so the smoothed edge of the 8 pixel circle is not cut
        // off.
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }

private:
    QColor color_;
};

// A small rounded word on a tinted pill.
class mcBadge : public QLabel {
public:
    mcBadge(const QString& text, QColor ink, QColor fill) : QLabel(text), fill_(fill)
    {
        // Without this QLabel would guess from the text whether it is markup.
        setTextFormat(Qt::PlainText);
        QFont f = font();
        f.setPixelSize(10);
        f.setWeight(QFont::DemiBold);
        setFont(f);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, ink);
        setPalette(p);
        // Room for the pill around the word, since the fill covers the whole widget.
        setContentsMargins(6, 1, 6, 1);
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(rect(), 4, 4);
        // QLabel opens its own painter on this widget, and two may not be active at once. The pill
        // has to come first or it would cover the word.
        p.end();
        QLabel::paintEvent(e);
    }

private:
    QColor fill_;
};

// A server's name is a key of a configuration file a project may bring.
QWidget* mcIdentity(const OutsideText& name)
{
    auto* l = new AppElidedLabel;
    l->setObjectName(QStringLiteral("mcpServerName"));
    QFont f = SettingsTypography::font(SettingsTextRole::bodyLarge, l->font());
    f.setWeight(QFont::DemiBold);
    l->setFont(f);
    // The name is arbitrary text from a file, so it goes through displayText() before it is drawn.
    l->setText(displayText(name));
    return l;
}

// What a server says it offers, named by the server.
QWidget* mcNamedList(const QString& title, SettingsIcon icon, const QList<OutsideText>& names, std::optional<qsizetype> cutFrom)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SettingsIconView(icon, 16, QColor::fromRgba(AppColors::slate)));
    // Counts all names handed in, not only the lines shown below.
    auto* heading = plainLabel(title + QStringLiteral(" (") + QString::number(names.size()) + QStringLiteral(")"));
    QFont f = heading->font();
    f.setWeight(QFont::DemiBold);
    heading->setFont(f);
    heading->setObjectName(QStringLiteral("mcpListTitle"));
    header->addWidget(heading, 1);
    column->addLayout(header);
    if (names.isEmpty())
        column->addWidget(mcSmallText(I(QStringLiteral("None"))));
    // Stops at the end of the list or at mcKListShown, whichever comes first.
    for (qsizetype i = 0; i < names.size() && i < mcKListShown; ++i) {
        auto* line = new AppElidedLabel;
        line->setText(displayText(names[i]));
        line->setTextColor(QColor::fromRgba(AppColors::slate));
        column->addWidget(line);
    }
    if (names.size() > mcKListShown)
        column->addWidget(
            mcSmallText(I(QStringLiteral("…and {count} more"), {{QStringLiteral("count"), QString::number(names.size() - mcKListShown)}})));
    // The server listed more than a list keeps: what is used here is not all it offers.
    if (cutFrom) {
        // cutFrom is the number the server listed before the list was cut. With 1200 listed and
        // 1000 kept, an English locale shows "1,200" and "1,000"; the L in %L1 adds the
        // separators. This is apart from the 12 lines drawn above.
        QLabel* cut = mcSmallText(I(QStringLiteral("The server listed {total}; only the first {count} are used."),
                                    {{QStringLiteral("total"), QStringLiteral("%L1").arg(*cutFrom)},
                                     {QStringLiteral("count"), QStringLiteral("%L1").arg(names.size())}}),
                                  AppColors::warningAmber);
        cut->setObjectName(QStringLiteral("mcpListCut"));
        column->addWidget(cut);
    }
    auto* card = new SettingsCard(body, 12);
    card->setObjectName(QStringLiteral("mcpNamedList"));
    return card;
}

QString mcDeleteDetail(ConfigScope scope)
{
    // A project server belongs to everyone who shares the project, so its warning speaks of them
    // rather than of a scope.
    if (scope == ConfigScope::project)
        return I(QStringLiteral("This MCP server is shared with the project; deleting it affects every collaborator."));
    // Any scope but project and local reads as "user"; of the scopes the card offers Delete for,
    // that is the only one left.
    return I(QStringLiteral("This MCP server will be deleted from the {scope} scope."),
             {{QStringLiteral("scope"), scope == ConfigScope::local ? QStringLiteral("local") : QStringLiteral("user")}});
}

QString mcErrorText(const std::exception_ptr& e)
{
    return shownFailureText(e);
}

} // namespace

QString mcpStatusText(McpConnectionStatus status)
{
    // No default case, so a compiler that warns about unhandled values can point here when a
    // status is added. The empty text below serves values outside the enum.
    switch (status) {
    case McpConnectionStatus::pending: return I(QStringLiteral("Connecting"));
    case McpConnectionStatus::connected: return I(QStringLiteral("Connected"), {}, QStringLiteral("connection status"));
    case McpConnectionStatus::failed: return I(QStringLiteral("Connection failed"));
    case McpConnectionStatus::needsAuth: return I(QStringLiteral("Authorization required"));
    case McpConnectionStatus::disabled: return I(QStringLiteral("Disabled"));
    }
    return {};
}

QColor mcpStatusColor(McpConnectionStatus status)
{
    // The values are 0xAARRGGBB and fromRgba() keeps the alpha, so a colour without the leading FF
    // would be transparent. The dot and the status text share these colours.
    switch (status) {
    case McpConnectionStatus::pending: return QColor::fromRgba(0xFFF59E0B);
    case McpConnectionStatus::connected: return QColor::fromRgba(0xFF22C55E);
    case McpConnectionStatus::failed: return QColor::fromRgba(0xFFEF4444);
    case McpConnectionStatus::needsAuth: return QColor::fromRgba(0xFF3B82F6);
    case McpConnectionStatus::disabled: return QColor::fromRgba(0xFF94A3B8);
    }
    return {};
}

QString mcpTransportSubtitle(const McpServerConfig& config)
{
    // The middle dot that parts the transport from its target.
    const QString dot = QStringLiteral(" \u00B7 ");
    switch (config.type) {
    case McpTransport::stdio:
        // Command npx with -y and pkg reads "stdio · npx -y pkg". Words are joined without
        // quoting, so an argument with a blank looks like two; mcpApprovalText() quotes them.
        return QStringLiteral("stdio") + dot + config.command.value_or(QStringLiteral("(missing command)")) + QLatin1Char(' ')
            + config.args.join(QLatin1Char(' '));
    case McpTransport::sse: return QStringLiteral("sse") + dot + config.url.value_or(QStringLiteral("(missing url)"));
    case McpTransport::http: return QStringLiteral("http") + dot + config.url.value_or(QStringLiteral("(missing url)"));
    case McpTransport::ws: return QStringLiteral("ws") + dot + config.url.value_or(QStringLiteral("(missing url)"));
    }
    return {};
}

namespace {

// Makes the borders of a word visible: plain words stay as they are, others are put in double
// quotes, so a b becomes "a b". The result is text to read and is not handed to a shell here.
QString shellWord(const QString& word)
{
    // Static, so the pattern is compiled once. The "+" makes an empty word fail, and so an empty
    // argument shows as "" instead of vanishing from the line.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=@%+,~-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString out = QStringLiteral("\"");
    for (const QChar ch : word) {
        // The backslash is escaped too, so a typed backslash followed by n shows as \\n and
        // differs from the \n that stands for a line break.
        if (ch == u'"' || ch == u'\\') {
            out += u'\\';
            out += ch;
        } else if (ch == u'\n') {
            out += QStringLiteral("\\n");
        } else if (ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format || ch == QChar::LineSeparator
                   || ch == QChar::ParagraphSeparator) {
            out += QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    out += u'"';
    return out;
}

} // namespace

// Builds the sentence that tells the user what an approval would start or contact. A missing
// command or URL shows as "" because shellWord() quotes empty words.
QString mcpApprovalText(const McpServerConfig& config)
{
    constexpr qsizetype kMaxShown = 2000;
    QString text;
    if (config.type == McpTransport::stdio) {
        QStringList words{shellWord(config.command.value_or(QString()))};
        // Quoted one by one before joining, so the reader can tell one argument with a blank from
        // two.
        for (const QString& a : config.args)
            words << shellWord(a);
        text = I(QStringLiteral("Runs on this device: {command}"), {{QStringLiteral("command"), words.join(u' ')}});
    } else {
        text = I(QStringLiteral("Connects to: {url}"), {{QStringLiteral("url"), shellWord(config.url.value_or(QString()))}});
    }
    // The limit counts the whole sentence, its translated beginning included: 2500 characters
    // become the first 2000 and an ellipsis.
    return text.size() > kMaxShown ? text.left(kMaxShown) + QStringLiteral("…") : text;
}

std::optional<QString> mcpScopeBadge(ConfigScope scope)
{
    // A scope that falls to the default, the user scope among them, gets no badge. The dynamic
    // scope is shown as "plugin".
    switch (scope) {
    case ConfigScope::project: return QStringLiteral("project");
    case ConfigScope::local: return QStringLiteral("local");
    case ConfigScope::dynamic: return QStringLiteral("plugin");
    default: return std::nullopt;
    }
}

McpConnectionStatus mcpCardStatus(const McpServerConfig& config, const McpConnectionState* state)
{
    // The live state wins over the file. A server just disabled in its file still reads as
    // connected while its state says so.
    if (state)
        return state->status;
    // An enabled server without a state counts as about to connect.
    return config.disabled ? McpConnectionStatus::disabled : McpConnectionStatus::pending;
}

namespace {

// True when the personal entry is the project entry itself, switched off by the project row.
bool onlySwitchesOff(const McpServerConfig& own, const McpServerConfig& shared)
{
    // Both copies get the same disabled flag and the same scope, so those two cannot make a
    // difference. If the entries differ in something else, such as their arguments, the personal
    // one is a server in its own right.
    McpServerConfig a = own.copyWith(false);
    McpServerConfig b = shared.copyWith(false);
    a.scope = b.scope;
    return a == b;
}

} // namespace

// Switches a server without ever writing to the project file, so one user's switch does not reach
// the others. Switching project server p off stores a disabled copy of it in the local layer;
// switching it on again finds that copy equal but for the flag and removes it, and the project
// entry applies once more. The layer says which row was switched; both layers are read, since the
// result depends on both entries.
void switchMcpServer(const McpConfigLoader& loader, ConfigScope layer, const QString& name, bool on)
{
    // All reads and writes below go through this one pinned loader.
    const McpConfigLoader store = loader.pinned();
    // The user layer stands alone, so its entry is switched in place.
    if (layer == ConfigScope::user) {
        store.setServerEnabled(ConfigScope::user, name, on);
        return;
    }
    // Other scopes, such as servers from plugins, have no file to write to.
    if (layer != ConfigScope::project && layer != ConfigScope::local)
        throw McpUnsupportedScopeError(QString(configScopeText(layer) + QStringLiteral(" scope has no writable config file")).toStdString());
    const McpServerMap project = store.readScopeMap(ConfigScope::project);
    const McpServerMap local = store.readScopeMap(ConfigScope::local);
    // Null when the layer has no entry of that name; the cases below are told apart by these two
    // pointers.
    const McpServerConfig* shared = project.find(name);
    const McpServerConfig* own = local.find(name);
    if (!on) {
        // An existing personal entry only gets its flag set, which keeps its other settings.
        // Without one, a disabled copy of the project entry is stored, but only for a switch on
        // the project row; a local row without an entry changes nothing.
        if (own)
            store.setServerEnabled(ConfigScope::local, name, false);
        else if (shared && layer == ConfigScope::project)
            store.upsertServer(ConfigScope::local, name, shared->copyWith(true));
        return;
    }
    if (!shared) {
        // A personal server of its own: nothing of the project is involved.
        if (own)
            store.setServerEnabled(ConfigScope::local, name, true);
        return;
    }
    if (own && !onlySwitchesOff(*own, *shared)) {
        // A personal server that shares the project server's name is the user's own entry: it
        // switches in place and is never dropped.
        if (own->disabled)
            store.setServerEnabled(ConfigScope::local, name, true);
        return;
    }
    // The personal entry only switched the project server off: dropping it lets the project
    // entry apply again, with its approval (or the wait for one).
    if (own)
        store.removeServer(ConfigScope::local, name);
    // With the personal entry gone, an enabled project entry is all that is needed.
    if (!shared->disabled)
        return;
    // The project's own entry is disabled, so an enabled personal copy has to override it.
    // Everything is loaded again after the removal above, so that the approval state is that of
    // the project entry without the old override.
    const McpConfig merged = store.loadAll();
    // Checked before the copy is stored: an enabled personal copy must not take the place of an
    // approval.
    if (merged.pendingApproval.contains(name))
        throw StateError(I(QStringLiteral("\"{name}\" needs approval on this device first"), {{QStringLiteral("name"), name}}));
    store.upsertServer(ConfigScope::local, name, shared->copyWith(false));
}

// Keeps an action invisible until its row is hovered or the action has keyboard focus. It works by
// opacity instead of hiding, so the row keeps its layout and the action can still be reached with
// Tab.
McpRowActionVisibility::McpRowActionVisibility(QWidget* action, bool forceVisible, QWidget* parent)
    : QWidget(parent), action_(action), effect_(new QGraphicsOpacityEffect(this)), fade_(new QVariantAnimation(this)), force_(forceVisible)
{
    setFocusPolicy(Qt::NoFocus);
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(action_);
    // The action takes ownership of the effect.
    action_->setGraphicsEffect(effect_);
    fade_->setDuration(150);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { effect_->setOpacity(v.toDouble()); });
    action_->installEventFilter(this);
    // Focus events go to the very widget that gains or loses focus, so the inner widgets need the
    // filter as well. Widgets added to the action later are not watched.
    for (QWidget* w : action_->findChildren<QWidget*>())
        w->installEventFilter(this);
    // Set to the opposite of the wanted state so that the first sync() does not return early and
    // sets the mouse handling. The opacity is already right, so its fade has equal ends and
    // nothing is seen.
    shown_ = !force_;
    effect_->setOpacity(force_ ? 1 : 0);
    sync();
}

void McpRowActionVisibility::setForceVisible(bool visible)
{
    force_ = visible;
    sync();
}

bool McpRowActionVisibility::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // Asks who has the focus now instead of going by the kind of event: when it moves between
        // two widgets inside the action, the action stays visible.
        QWidget* f = QApplication::focusWidget();
        focused_ = f && (f == action_ || action_->isAncestorOf(f));
        sync();
    }
    // The events are only observed; the widgets still get them.
    return QWidget::eventFilter(watched, event);
}

void McpRowActionVisibility::sync()
{
    const bool show = force_ || focused_;
    // Without this, repeated calls would restart a running fade.
    if (show == shown_)
        return;
    shown_ = show;
    // An action at opacity 0 would still take clicks; this lets them through to the row behind it.
    action_->setAttribute(Qt::WA_TransparentForMouseEvents, !show);
    fade_->stop();
    // Starts from the current opacity, so a change of mind halfway does not jump: left at 0.4, it
    // fades from 0.4 to 0.
    fade_->setStartValue(effect_->opacity());
    fade_->setEndValue(show ? 1.0 : 0.0);
    fade_->start();
}

// Builds the whole card once from the options. Apart from opening and closing the details and the
// fading menu nothing is updated later, so a new status or configuration needs a new card.
McpRuntimeServerCard::McpRuntimeServerCard(StateContainer& container, McpRuntimeServerCardOptions options, QWidget* parent)
    : QWidget(parent), container_(container), o_(std::move(options))
{
    setObjectName(QStringLiteral("mcpServerCard"));
    setProperty("serverName", o_.name);
    setCursor(Qt::PointingHandCursor);
    // Read once up here, as the label named status further down hides the method.
    const McpConnectionStatus st = status();
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(new mcStatusDot(st, body), 0, Qt::AlignVCenter);
    top->addWidget(mcIdentity(OutsideText(o_.name)), 1);
    auto* status = mcSmallText(mcpStatusText(st), mcpStatusColor(st).rgba());
    status->setObjectName(QStringLiteral("mcpStatusText"));
    top->addWidget(status);

    QList<AppPopupMenuOption> menu;
    // Servers of other scopes have no file to change, so they get neither the switch nor Delete.
    const bool writable = o_.config.scope == ConfigScope::user || o_.config.scope == ConfigScope::local || o_.config.scope == ConfigScope::project;
    // A stdio server never gets the authorization entries. Others get them when OAuth is
    // configured or when the server itself asked for authorization, which can happen without any
    // such setting.
    const bool auth = o_.state && o_.config.type != McpTransport::stdio
        && (o_.config.oauth || (o_.state && o_.state->status == McpConnectionStatus::needsAuth));
    // Reconnecting needs a server the connection manager already keeps a state for.
    if (o_.state)
        menu << AppPopupMenuOption{.value = QStringLiteral("reconnect"), .label = I(QStringLiteral("Reconnect"))};
    if (writable)
        menu << AppPopupMenuOption{.value = QStringLiteral("toggle"),
                                   .label = o_.config.disabled ? I(QStringLiteral("Enable")) : I(QStringLiteral("Disable"))};
    if (auth) {
        menu << AppPopupMenuOption{.value = QStringLiteral("authorize"), .label = I(QStringLiteral("Authorize"))};
        menu << AppPopupMenuOption{.value = QStringLiteral("clear_auth"), .label = I(QStringLiteral("Clear authorization"))};
    }
    if (writable)
        menu << AppPopupMenuOption{.value = QStringLiteral("delete"), .label = I(QStringLiteral("Delete")), .danger = true};
    for (const AppPopupMenuOption& o : menu)
        menuValues_ << o.value.toString();
    // A plugin server without a state has no entries at all; then there is no button, and
    // menuVisibility_ stays null.
    if (!menu.isEmpty()) {
        auto* face = plainLabel(QStringLiteral("\u22EE"));
        QFont f = face->font();
        f.setPixelSize(18);
        f.setBold(true);
        face->setFont(f);
        face->setFixedSize(24, 24);
        face->setAlignment(Qt::AlignCenter);
        auto* more = new AppPopupMenuButton(menu, face);
        more->setObjectName(QStringLiteral("mcpMoreButton"));
        // Reachable with Tab, which also makes the faded button appear.
        more->setFocusPolicy(Qt::StrongFocus);
        // The values set above are the words that runAction() compares with; a new entry needs a
        // branch there.
        connect(more, &AppPopupMenuButton::selected, this, [this](const QVariant& v) { runAction(v.toString()); });
        menuVisibility_ = new McpRowActionVisibility(more, false);
        top->addWidget(menuVisibility_);
    }
    column->addLayout(top);

    auto* badges = new QHBoxLayout;
    // 20 is the dot's width of 10 plus the spacing of 10, so the badges start under the name.
    badges->setContentsMargins(20, 0, 0, 0);
    badges->setSpacing(6);
    if (o_.config.url && isOfficialMcpUrl(*o_.config.url))
        badges->addWidget(new mcBadge(I(QStringLiteral("Official")), QColor::fromRgba(AppColors::deepGreen), QColor(0xDC, 0xFC, 0xE7)));
    if (auto word = mcpScopeBadge(o_.config.scope))
        badges->addWidget(new mcBadge(*word, QColor::fromRgba(AppColors::slate), QColor(0xE2, 0xE8, 0xF0)));
    auto* transport = new AppElidedLabel;
    transport->setObjectName(QStringLiteral("mcpTransport"));
    transport->setText(displayText(OutsideText(mcpTransportSubtitle(o_.config))));
    transport->setTextColor(QColor::fromRgba(AppColors::muted));
    QFont tf = transport->font();
    tf.setPixelSize(12);
    transport->setFont(tf);
    // Takes the remaining width and is elided, so a long command cannot push the badges away.
    badges->addWidget(transport, 1);
    column->addLayout(badges);

    if (o_.state && o_.state->error && !o_.state->error->isEmpty()) {
        // An error may run over several lines, unlike the name and the transport, so its line
        // breaks are allowed here.
        auto* error = mcSmallText(displayText(OutsideText(*o_.state->error), OutsideLines::many), AppColors::danger);
        error->setObjectName(QStringLiteral("mcpServerError"));
        // Server answers end up in this text; they are never markup.
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        error->setContentsMargins(20, 0, 0, 0);
        column->addWidget(error);
    }
    // Stays empty and hidden until the card is opened. It has to exist before buildDetails() runs
    // at the end for a card that starts out expanded.
    details_ = new QWidget;
    auto* dl = new QVBoxLayout(details_);
    dl->setContentsMargins(20, 8, 0, 0);
    dl->setSpacing(8);
    details_->setVisible(false);
    column->addWidget(details_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsCard(body, 14));
    if (o_.expanded)
        buildDetails();
}

McpRuntimeServerCard::~McpRuntimeServerCard() = default;

// A store given in the options comes before the application's; it is looked up on each call and
// not kept.
std::shared_ptr<McpConfigLoader> McpRuntimeServerCard::store() const
{
    return o_.store ? o_.store : container_.read(mcpConfigLoaderProvider);
}

void McpRuntimeServerCard::setExpanded(bool expanded)
{
    // A repeated call must neither tell the owner again nor load the catalog twice.
    if (expanded == o_.expanded)
        return;
    // Set before anything is loaded or removed, because loadCatalog() reads it to see whether its
    // result is still wanted.
    o_.expanded = expanded;
    if (o_.onExpandedChanged)
        o_.onExpandedChanged(expanded);
    if (expanded)
        buildDetails();
    else {
        details_->setVisible(false);
        // Direct children are enough, as each takes its own children along. The layout of details_
        // stays for the next opening.
        for (QWidget* w : details_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            w->deleteLater();
    }
}

void McpRuntimeServerCard::buildDetails()
{
    details_->setVisible(true);
    // The catalog comes from a live connection, so without one a hint takes its place and nothing
    // is loaded.
    if (!o_.state || o_.state->status != McpConnectionStatus::connected) {
        details_->layout()->addWidget(mcSmallText(I(QStringLiteral("Connect to see tools / resources / prompts"))));
        return;
    }
    // A placeholder that loadCatalog() removes when it has an answer, good or bad.
    auto* bar = mcSmallText(QStringLiteral("…"));
    bar->setObjectName(QStringLiteral("mcpCatalogLoading"));
    details_->layout()->addWidget(bar);
    scope_.spawn([this] { return loadCatalog(); }, "mcp server catalog");
}

// Fetches the catalog and replaces the contents of details_ with it. The card may be closed and
// opened again while this waits, so the old contents are cleared at the end rather than the start:
// when two loads overlap, the later one replaces the lists of the earlier instead of adding to
// them.
Task<void> McpRuntimeServerCard::loadCatalog()
{
    co_await scope_.enter();
    std::optional<McpServerCatalog> catalog;
    std::optional<QString> failure;
    try {
        catalog = co_await loadMcpServerCatalog(container_.read(mcpConnectionManagerProvider), o_.name);
    } catch (const CancelledError&) {
        // Being cancelled is not a load failure and must not be shown as one.
        throw;
    } catch (...) {
        failure = mcErrorText(std::current_exception());
    }
    for (QWidget* w : details_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        w->deleteLater();
    // The card was closed during the wait; adding lists now would leave them there for the next
    // opening.
    if (!o_.expanded)
        co_return;
    // Has to come before the catalog is used, which is empty after a failure.
    if (failure) {
        details_->layout()->addWidget(mcSmallText(I(QStringLiteral("Could not load: {error}"), {{QStringLiteral("error"), displayText(OutsideText(*failure), OutsideLines::many)}}), AppColors::danger));
        co_return;
    }
    QList<OutsideText> tools, resources, prompts;
    for (const McpToolDescriptor& t : catalog->tools)
        tools << OutsideText(t.name);
    for (const McpResourceDescriptor& r : catalog->resources)
        resources << OutsideText(r.uri);
    for (const McpPromptDescriptor& p : catalog->prompts)
        prompts << OutsideText(p.name);
    details_->layout()->addWidget(mcNamedList(QStringLiteral("Tools"), SettingsIcon::sliders, tools, catalog->toolsCutFrom));
    details_->layout()->addWidget(mcNamedList(QStringLiteral("Resources"), SettingsIcon::file, resources, catalog->resourcesCutFrom));
    details_->layout()->addWidget(mcNamedList(QStringLiteral("Prompts"), SettingsIcon::chatBubble, prompts, catalog->promptsCutFrom));
}

// Reconnect and authorize need only the manager and the name, so they run detached and may outlast
// the card. The other three use the card itself and therefore run in its scope_. An unknown value
// does nothing.
void McpRuntimeServerCard::runAction(const QString& value)
{
    std::shared_ptr<McpConnectionManager> manager = container_.read(mcpConnectionManagerProvider);
    const QString name = o_.name;
    if (value == QLatin1String("reconnect"))
        spawnDetached(manager->reconnect(name), "mcp reconnect");
    else if (value == QLatin1String("authorize"))
        spawnDetached(manager->authorize(name), "mcp authorize");
    else if (value == QLatin1String("clear_auth"))
        scope_.spawn([this] { return clearAuth(); }, "mcp clear authorization");
    else if (value == QLatin1String("toggle"))
        scope_.spawn([this] { return toggleEnabled(); }, "mcp switch server");
    else if (value == QLatin1String("delete"))
        scope_.spawn([this] { return remove(); }, "mcp delete server");
}

Task<void> McpRuntimeServerCard::clearAuth()
{
    co_await scope_.enter();
    std::shared_ptr<McpConnectionManager> manager = container_.read(mcpConnectionManagerProvider);
    // The token goes first, so the reconnect that follows starts without it.
    co_await manager->clearOAuthToken(o_.name);
    co_await manager->reconnect(o_.name);
}

Task<void> McpRuntimeServerCard::toggleEnabled()
{
    co_await scope_.enter();
    // Taken while the card is certainly there: the callback below may rebuild the list and delete
    // the card, and the toast still needs a place. The pointer turns null if the overlay itself
    // goes.
    QPointer<QWidget> overlay = AppToast::captureOverlay(this);
    const QString name = o_.name;
    // The state to reach, not the present one: an enabled server gives true here, and so false for
    // the "on" passed to switchMcpServer().
    const bool nowDisabled = !o_.config.disabled;
    const ConfigScope scope = o_.config.scope;
    // The menu has no switch for these scopes; this check gives a readable message should the
    // action arrive all the same.
    if (scope != ConfigScope::user && scope != ConfigScope::local && scope != ConfigScope::project) {
        AppToast::warning(this, I(QStringLiteral("\"{name}\" comes from a plugin or policy and cannot be disabled here."), {{QStringLiteral("name"), name}}));
        co_return;
    }
    // Copied for the same reason as the overlay: once changed() has run, nothing below may read a
    // member of the card.
    const std::function<void()> changed = o_.onConfigChanged;
    StateContainer& c = container_;
    try {
        switchMcpServer(*store(), scope, name, !nowDisabled);
        // Raised after the write, so whoever follows this number reads the new file. It comes
        // before the owner's callback because the card may be gone after that.
        Notifier<int>& revision = c.read(mcpConfigRevisionProvider);
        revision.set(revision.value() + 1);
        if (changed)
            changed();
        if (overlay)
            AppToast::showOnOverlay(overlay, nowDisabled ? I(QStringLiteral("{name} tools unregistered"), {{QStringLiteral("name"), name}})
                                                         : I(QStringLiteral("{name} enabled"), {{QStringLiteral("name"), name}}),
                                    {.type = AppToastType::success});
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Reached also when switchMcpServer() refuses a server that still waits for approval; its
        // message then appears in the toast.
        if (overlay)
            AppToast::showOnOverlay(overlay,
                                    I(QStringLiteral("Could not update \"{name}\": {error}"),
                                      {{QStringLiteral("name"), name}, {QStringLiteral("error"), mcErrorText(std::current_exception())}}),
                                    {.type = AppToastType::error});
    }
}

Task<void> McpRuntimeServerCard::remove()
{
    co_await scope_.enter();
    // Name, scope and store are taken before the question, so the answer applies to the server it
    // was asked about.
    const QString name = o_.name;
    const ConfigScope scope = o_.config.scope;
    const QString detail = mcDeleteDetail(scope);
    const QString title = I(QStringLiteral("Delete {name}?"), {{QStringLiteral("name"), displayText(OutsideText(name))}});
    const QString confirm = I(QStringLiteral("Delete"));
    const QString cancel = I(QStringLiteral("Cancel"));
    std::shared_ptr<McpConfigLoader> loader = store();
    AppConfirmDialogOptions options;
    options.detail = detail;
    options.cancelLabel = cancel;
    options.destructive = true;
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
    // No answer at all, as when the dialog is dismissed, counts as a no.
    if (!answer || !answer->confirmed)
        co_return;
    loader->removeServer(scope, name);
    if (o_.onConfigChanged)
        o_.onConfigChanged();
}

void McpRuntimeServerCard::mouseReleaseEvent(QMouseEvent* event)
{
    // Letting go outside the card takes a click back, as with a button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        setExpanded(!o_.expanded);
    QWidget::mouseReleaseEvent(event);
}

void McpRuntimeServerCard::enterEvent(QEnterEvent* event)
{
    // Null for a card without menu entries.
    if (menuVisibility_)
        menuVisibility_->setForceVisible(true);
    QWidget::enterEvent(event);
}

void McpRuntimeServerCard::leaveEvent(QEvent* event)
{
    if (menuVisibility_)
        menuVisibility_->setForceVisible(false);
    QWidget::leaveEvent(event);
}

// A row comes in two forms. Without a value it only names the server and its subtitle; with one it
// gets a switch and a delete button that shows on hover or focus. Both callbacks come from the
// owner, and the row stores nothing itself.
McpConfigServerRow::McpConfigServerRow(McpConfigServerRowOptions options, QWidget* parent) : QWidget(parent), o_(std::move(options))
{
    setObjectName(QStringLiteral("mcpConfigServerRow"));
    setProperty("serverName", o_.name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(2);
    if (!o_.value) {
        column->addWidget(mcIdentity(OutsideText(o_.name)));
        if (o_.subtitle) {
            auto* sub = mcSmallText(*o_.subtitle);
            sub->setObjectName(QStringLiteral("mcpRowSubtitle"));
            column->addWidget(sub);
        }
        // deleteVisibility_ stays null in this form, which the hover handlers test for.
        return;
    }
    auto* del = new SettingsIconActionButton(I(QStringLiteral("Delete")), SettingsIcon::trash, o_.onDelete);
    del->setObjectName(QStringLiteral("mcpRowDelete"));
    // Without a handler the button remains in its place but cannot be pressed.
    del->setEnabled(static_cast<bool>(o_.onDelete));
    deleteVisibility_ = new McpRowActionVisibility(del, false);
    // May stay null; the toggle row then gets no supporting text.
    QLabel* sub = nullptr;
    if (o_.subtitle) {
        sub = mcSmallText(*o_.subtitle);
        sub->setObjectName(QStringLiteral("mcpRowSubtitle"));
    }
    column->addWidget(new AppSettingToggleRow({.label = displayText(OutsideText(o_.name)),
                                               .value = *o_.value,
                                               .onChanged = o_.onChanged,
                                               .switchKey = QStringLiteral("mcpServerSwitch"),
                                               .supportingText = sub,
                                               .action = deleteVisibility_,
                                               .actionPlacement = AppSettingToggleActionPlacement::trailing}));
}

void McpConfigServerRow::enterEvent(QEnterEvent* event)
{
    if (deleteVisibility_)
        deleteVisibility_->setForceVisible(true);
    QWidget::enterEvent(event);
}

void McpConfigServerRow::leaveEvent(QEvent* event)
{
    // Hides the button again unless it holds the keyboard focus.
    if (deleteVisibility_)
        deleteVisibility_->setForceVisible(false);
    QWidget::leaveEvent(event);
}

// Has no state or callbacks of its own; the owner decides when the list is empty and this takes
// its place.
McpEmptyServersCard::McpEmptyServersCard(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mcpEmptyServersCard"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    // The note spans the card and centres its own lines: a layout aligned to the centre gives a
    // wrapped label its one-line height, cutting off the lines below.
    column->addWidget(new SettingsIconView(SettingsIcon::hub, 28, QColor::fromRgba(AppColors::muted)), 0, Qt::AlignHCenter);
    auto* text = mcSmallText(I(QStringLiteral("No MCP server yet. Use \"Add server\" above to set one up, or let the AI configure it for you.")),
                           AppColors::muted, 13);
    // Lets the long sentence break within the card instead of widening it.
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsCard(body, 24));
}

} // namespace tallisk
