/*
 * Builds the tab's toolbar: back, forward and reload buttons, the address field with its fading
 * zoom pill, a mark for a tab shared with the agent, and the actions menu. Input goes out through
 * the controller and its model as detached tasks, and their changed signals come back into sync(),
 * which redraws the bar from their state. One-time requests, such as focusing the address, arrive
 * as serial numbers that sync() compares with the last ones it saw. The free functions at the top
 * supply the icon glyphs and shortcut texts.
 */
#include "app/coding/browser/cc_browser_navbar.h"

#include "app/coding/browser/cc_browser_auto_reload.h"
#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_search.h"
#include "app/coding/browser/cc_browser_zoom.h"
#include "app/components/app_colors.h"
#include "app/state/user_settings_field_providers.h"
#include "keybindings/app_commands.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/keybinding_resolver.h"
#include "keybindings/shortcut.h"
#include "keybindings/user_keybindings.h"
#include "platform/app_assets.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>

namespace tallisk {

namespace {

constexpr QRgb kIconColor = 0xFF424242;

// The font is registered on the first call and the family name kept for the rest of the run.
// addApplicationFont returns -1 on failure, and then the plain name "codicon" is used, which still
// works where a font of that name is installed.
const QString& codiconFamily()
{
    // The font ships with the code editor's package; without it the glyphs draw as boxes.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(appAssetPath(QStringLiteral("assets/fonts/codicon.ttf")));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("codicon") : families.first();
    }();
    return family;
}

} // namespace

QString browserGlyphText(char32_t glyph)
{
    // A code point above 0xFFFF becomes two QChars, so the result can have length 2 for a single
    // glyph.
    return QString::fromUcs4(&glyph, 1);
}

QFont browserCodiconFont(double size)
{
    QFont font(codiconFamily());
    // setPixelSize does not accept zero or less, so a small size is raised to 1: 0.4 rounds to 0
    // and becomes 1.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    // Keeps Qt from taking a missing glyph out of another font, where the same code could be a
    // different picture.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QLabel* browserCodicon(char32_t glyph, double size, std::optional<QColor> color, QWidget* parent)
{
    auto* label = plainLabel(browserGlyphText(glyph), parent);
    label->setFont(browserCodiconFont(size));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.value_or(QColor::fromRgba(kIconColor)));
    label->setPalette(palette);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Looks for the user's own shortcut first, then for a removed one, and last for the registered
// default. Without both keys and user just the default counts. An empty result means that there is
// nothing to show beside the command.
std::optional<QString> browserShortcutLabel(const QString& commandId, const AppContextKeys* keys, const AppUserKeybindingsState* user)
{
    if (keys && user) {
        if (const std::optional<AppShortcut> shortcut = user->displayShortcutFor(commandId, *keys))
            return formatAppShortcut(shortcut);
        // Has to come before the registry lookup. Otherwise a command whose shortcut the user
        // removed would still show its default keys.
        if (user->isRemoved(commandId, *keys))
            return std::nullopt;
    }
    const std::optional<AppKeybinding> binding = AppKeybindingRegistry::instance().lookup(commandId);
    if (!binding)
        return std::nullopt;
    return formatAppShortcut(AppShortcut(binding->forPlatform().primary));
}

// --- BrowserToolbarButton ---

BrowserToolbarButton::BrowserToolbarButton(char32_t icon, QWidget* parent) : QWidget(parent), icon_(icon)
{
    setFixedSize(width_, 24);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

// sync() sets the icon on every change of the model or controller, so an unchanged one returns
// early and saves a repaint.
void BrowserToolbarButton::setIcon(char32_t icon)
{
    if (icon == icon_)
        return;
    icon_ = icon;
    update();
}

// Only the button's own flag changes; QWidget::setEnabled is not used. Mouse events therefore
// still arrive, and tap() and paintEvent have to look at enabled_ themselves.
void BrowserToolbarButton::setButtonEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void BrowserToolbarButton::setActive(bool active)
{
    if (active == active_)
        return;
    active_ = active;
    update();
}

void BrowserToolbarButton::setButtonWidth(int width)
{
    width_ = width;
    setFixedSize(width_, 24);
}

void BrowserToolbarButton::setTip(const QString& tooltip)
{
    setToolTip(plainToolTip(tooltip));
}

QSize BrowserToolbarButton::sizeHint() const
{
    return {width_, 24};
}

// The handler that takes a position wins over the plain one, and just one of them runs. It gets
// the global point two pixels below the button's lower left corner, so at height 24 that is y = 26
// in the button's own coordinates.
void BrowserToolbarButton::tap()
{
    if (!enabled_)
        return;
    if (onPressedAt_) {
        // A button with no size gives no useful place for a menu. The tap then ends here and does
        // not fall back to onPressed_.
        if (width() <= 0 || height() <= 0)
            return;
        onPressedAt_(mapToGlobal(QPoint(0, height() + 2)));
        return;
    }
    if (onPressed_)
        onPressed_();
}

void BrowserToolbarButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Stays invalid unless a state needs a fill, and the check below then skips painting. Active
    // comes before hover, so an active button keeps its darker fill under the pointer, and it
    // keeps it when disabled too.
    QColor background;
    if (active_)
        background = QColor(0, 0, 0, 0x2E);
    else if (hovered_ && enabled_)
        background = QColor(0, 0, 0, 0x14);
    if (background.isValid()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 4, 4);
        p.fillPath(path, background);
    }
    QColor ink = QColor::fromRgba(kIconColor);
    if (!enabled_)
        ink.setAlphaF(0.6 * ink.alphaF());
    p.setPen(ink);
    p.setFont(browserCodiconFont(16));
    p.drawText(rect(), Qt::AlignCenter, browserGlyphText(icon_));
}

void BrowserToolbarButton::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void BrowserToolbarButton::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

void BrowserToolbarButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The release must fall inside the button, so pressing, dragging off and letting go does
    // nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

// --- BrowserUrlField ---

BrowserUrlField::BrowserUrlField(QWidget* parent) : QLineEdit(parent)
{
    setObjectName(QStringLiteral("browser-url"));
    setFrame(false);
    QFont f = font();
    f.setPixelSize(13);
    setFont(f);
}

void BrowserUrlField::keyPressEvent(QKeyEvent* event)
{
    // Plain Escape ends here, even with no handler set, so it reaches neither QLineEdit nor the
    // widgets around it. Escape with a modifier takes the normal way.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (onEscape)
            onEscape();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void BrowserUrlField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    // After the press that focused it, which would place the caret.
    QTimer::singleShot(0, this, [this] {
        // Focus may have moved on before the timer fires, and selecting then would mark text in a
        // field nobody is in. With this as context the call is dropped if the field is destroyed
        // first.
        if (hasFocus())
            selectAll();
    });
}

void BrowserUrlField::focusOutEvent(QFocusEvent* event)
{
    // The base class finishes its own focus handling first, since the callback may replace the
    // text.
    QLineEdit::focusOutEvent(event);
    if (onFocusLost)
        onFocusLost();
}

// --- CcBrowserNavBar ---

CcBrowserNavBar::CcBrowserNavBar(StateContainer& container, CcBrowserEditorController& controller, QWidget* parent)
    : QWidget(parent), container_(container), controller_(controller)
{
    setObjectName(QStringLiteral("browser-navbar"));
    auto* row = new QHBoxLayout(this);
    // The bottom margin is one pixel larger than the top one. The last pixel row is where
    // paintEvent draws the dividing line.
    row->setContentsMargins(6, 4, 6, 5);
    row->setSpacing(2);
    CcBrowserModel& model = controller.model();
    back_ = new BrowserToolbarButton(BrowserGlyph::back, this);
    back_->setObjectName(QStringLiteral("browser-back"));
    // The click handlers fetch the model from the controller when pressed and start the work
    // without waiting, so the bar stays responsive while a page loads.
    back_->setOnPressed([this] { spawnDetached(controller_.model().goBack(), "browser back"); });
    forward_ = new BrowserToolbarButton(BrowserGlyph::forward, this);
    forward_->setObjectName(QStringLiteral("browser-forward"));
    forward_->setOnPressed([this] { spawnDetached(controller_.model().goForward(), "browser forward"); });
    reload_ = new BrowserToolbarButton(BrowserGlyph::reload, this);
    reload_->setObjectName(QStringLiteral("browser-reload"));
    reload_->setOnPressed([this] {
        // Alt is read at the moment of the click, straight from the keyboard state, and turns the
        // reload into a hard one.
        const bool hard = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
        spawnDetached(controller_.model().reload(hard), "browser reload");
    });
    row->addWidget(back_);
    row->addWidget(forward_);
    row->addWidget(reload_);
    row->addSpacing(4);

    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("browser-url-box"));
    box->setFixedHeight(26);
    // The selector names the box by its object name, so the field and the pill inside it do not
    // get the border as well.
    box->setStyleSheet(QStringLiteral("#browser-url-box { border: 1px solid #DADCE0; border-radius: 6px; background: white; }"));
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(8, 0, 6, 0);
    boxRow->setSpacing(4);
    url_ = new BrowserUrlField(box);
    boxRow->addWidget(url_, 1);
    pill_ = new QWidget(box);
    pill_->setObjectName(QStringLiteral("browser-zoom-pill"));
    auto* pillRow = new QHBoxLayout(pill_);
    pillRow->setContentsMargins(0, 0, 0, 0);
    pillRow->setSpacing(2);
    pillGlyph_ = browserCodicon(BrowserGlyph::zoomedIn, 13, std::nullopt, pill_);
    pillText_ = plainLabel(pill_);
    QFont small = pillText_->font();
    small.setPixelSize(12);
    pillText_->setFont(small);
    pillRow->addWidget(pillGlyph_);
    pillRow->addWidget(pillText_);
    // The pill is faded instead of hidden. It keeps its place in the row at opacity 0, so the
    // address field does not change width when the pill appears.
    pillOpacity_ = new QGraphicsOpacityEffect(pill_);
    pillOpacity_->setOpacity(0);
    pill_->setGraphicsEffect(pillOpacity_);
    pillFade_ = new QPropertyAnimation(pillOpacity_, "opacity", this);
    pillFade_->setDuration(120);
    boxRow->addWidget(pill_);
    row->addWidget(box, 1);

    agent_ = plainLabel(this);
    agent_->setObjectName(QStringLiteral("browser-agent-mark"));
    QFont agentFont = agent_->font();
    agentFont.setPixelSize(11);
    agent_->setFont(agentFont);
    QPalette agentPalette = agent_->palette();
    agentPalette.setColor(QPalette::WindowText, QColor::fromRgba(AppColors::deepGreen));
    agent_->setPalette(agentPalette);
    agent_->hide();
    row->addSpacing(4);
    row->addWidget(agent_);
    actions_ = new BrowserToolbarButton(BrowserGlyph::actions, this);
    actions_->setObjectName(QStringLiteral("browser-actions"));
    actions_->setOnPressedAt([this](QPoint at) { spawnDetached(showActionsMenu(at), "browser actions menu"); });
    row->addWidget(actions_);

    pillTimer_ = new QTimer(this);
    pillTimer_->setSingleShot(true);
    pillTimer_->setInterval(kZoomPillMs);
    connect(pillTimer_, &QTimer::timeout, this, [this] { setZoomPillVisible(false); });

    // Escape throws the typed text away and puts the page's address back before leaving the field.
    url_->onEscape = [this] {
        url_->setText(controller_.model().url());
        url_->clearFocus();
    };
    // Leaving the field in any way discards unsent text. setText also clears the modified flag, so
    // sync() is free to follow the page again.
    url_->onFocusLost = [this] { url_->setText(controller_.model().url()); };
    connect(url_, &QLineEdit::returnPressed, this, [this] { submit(url_->text()); });

    // Taking over the current serials before the first sync() matters. Otherwise requests made
    // before this bar existed would look new, and opening it would grab the focus or flash the
    // pill.
    seenUrlFocusSerial_ = controller.urlFocusSerial();
    seenZoomPillSerial_ = controller.zoomPillSerial();
    url_->setText(model.url());
    connect(&controller, &CcBrowserEditorController::changed, this, &CcBrowserNavBar::sync);
    connect(&model, &CcBrowserModel::changed, this, &CcBrowserNavBar::sync);
    container.watch(userSettingsBrowserSearchEngineProvider, this, [this] { updateHint(); });
    // Texts are set through one lambda, run once here for the first display and again when the
    // language changes.
    auto retranslate = [this] {
        agent_->setText(I(QStringLiteral("Agent")));
        updateHint();
    };
    watchI18n(this, retranslate);
    retranslate();
    // Comes last because sync() touches the buttons, the field and the pill, which must all exist
    // by now.
    sync();
}

CcBrowserNavBar::~CcBrowserNavBar() = default;

// The hint promises a search only if the setting names a known engine. submit() parses the same
// setting, so the hint and the behaviour stay in step.
void CcBrowserNavBar::updateHint()
{
    const QString setting = container_.read(userSettingsBrowserSearchEngineProvider).value();
    url_->setPlaceholderText(parseBrowserSearchEngine(setting) ? I(QStringLiteral("Search or enter URL")) : I(QStringLiteral("Enter a URL")));
}

void CcBrowserNavBar::setAutoReloadEnabled(bool enabled)
{
    autoReloadEnabled_ = enabled;
    sync();
}

// Shows or hides the mark and remembers the state for the menu's check mark. It does not call
// onAgentShareChanged_, so a caller that reacts to that callback can use this without a loop.
void CcBrowserNavBar::setAgentShared(bool shared)
{
    agentShared_ = shared;
    agent_->setVisible(shared);
}

// While this callback is empty, actionsMenuOptions() leaves out the sharing entry.
void CcBrowserNavBar::setOnAgentShareChanged(std::function<void(bool)> onChanged)
{
    onAgentShareChanged_ = std::move(onChanged);
}

// Brings the bar in line with the model and the controller. It runs on every changed signal from
// either, so a repeat call without new state must have no visible effect.
void CcBrowserNavBar::sync()
{
    const CcBrowserModel& model = controller_.model();
    back_->setButtonEnabled(model.canGoBack());
    forward_->setButtonEnabled(model.canGoForward());
    // The auto-reload icon needs both a page that is a local file and the feature being turned on.
    // Otherwise the plain reload icon is shown.
    reload_->setIcon(browserFilePathOf(model.url()) && autoReloadEnabled_ ? BrowserGlyph::autoReload : BrowserGlyph::reload);
    // Text the user is typing stays; otherwise the field follows the page, also when focus came
    // back to it (a refused leave-page question keeps the page, and its address must show).
    if ((!url_->hasFocus() || !url_->isModified()) && url_->text() != model.url())
        url_->setText(model.url());
    // The index is clamped before the cast, since a negative one would turn into a huge size_t and
    // read outside the table.
    const double factor = kBrowserZoomSteps[size_t(clampBrowserZoomIndex(model.zoomIndex()))];
    setPlainText(pillGlyph_, browserGlyphText(factor >= 1.0 ? BrowserGlyph::zoomedIn : BrowserGlyph::zoomedOut));
    setPlainText(pillText_, browserZoomLabel(factor));
    if (controller_.urlFocusSerial() != seenUrlFocusSerial_) {
        // Stored before the timer is queued, so another sync() in the meantime does not ask for
        // the focus a second time. The focus itself waits for the event loop, and is skipped if
        // the bar is not visible by then.
        seenUrlFocusSerial_ = controller_.urlFocusSerial();
        QTimer::singleShot(0, this, [this] {
            if (!isVisible())
                return;
            url_->setFocus(Qt::ShortcutFocusReason);
            url_->selectAll();
        });
    }
    if (controller_.zoomPillSerial() != seenZoomPillSerial_) {
        seenZoomPillSerial_ = controller_.zoomPillSerial();
        setZoomPillVisible(true);
        // Starting a running timer sets it back to its full time, so the pill stays through a
        // series of zoom steps and fades kZoomPillMs after the last one.
        pillTimer_->start();
    }
}

// Does nothing if the pill is already in the wanted state or fading towards it, so repeated
// zooming does not restart the fade.
void CcBrowserNavBar::setZoomPillVisible(bool visible)
{
    if (visible == zoomPillVisible_)
        return;
    zoomPillVisible_ = visible;
    pillFade_->stop();
    // Starts from the opacity reached so far. If a fade-out is stopped at 0.4, the pill goes from
    // 0.4 up to 1.0 without a jump.
    pillFade_->setStartValue(pillOpacity_->opacity());
    pillFade_->setEndValue(visible ? 1.0 : 0.0);
    pillFade_->start();
}

void CcBrowserNavBar::submit(const QString& text)
{
    const QString setting = container_.read(userSettingsBrowserSearchEngineProvider).value();
    const std::optional<QString> target = resolveAddressBarTarget(text, parseBrowserSearchEngine(setting));
    // Text that gives no address changes nothing: the field keeps both the text and the focus, so
    // the user can go on editing.
    if (!target)
        return;
    // Losing the focus runs onFocusLost, which puts the current page's address back in the field.
    // The target is already worked out by then, and sync() shows the new address once the model
    // reports it.
    url_->clearFocus();
    spawnDetached(controller_.model().loadURL(*target), "browser address");
}

// Builds the menu from the state at the moment it opens. A zoom entry that cannot go further is
// left out, while the entries that need a page are shown but disabled.
QList<AppPopupMenuOption> CcBrowserNavBar::actionsMenuOptions() const
{
    const CcBrowserModel& model = controller_.model();
    // Zoom and find need a page that is really there, so an empty tab or one with an error
    // disables them. Opening externally needs just an address and works for a failed page too.
    const bool available = !model.url().isEmpty() && !model.error();
    const AppContextKeys& keys = container_.read(appContextKeysProvider).value();
    const AppUserKeybindingsState& user = container_.read(appUserKeybindingsProvider).value();
    // The same id serves as the menu value and as the key for the shortcut, so runMenuChoice()
    // must know each id used below.
    auto option = [&](const char* value, const char* label, bool enabled = true, bool divider = false, bool checked = false) {
        const QString id = QString::fromLatin1(value);
        const QString shortcut = browserShortcutLabel(id, &keys, &user).value_or(QString());
        const QString text = IComposed([label, shortcut]() -> QString {
            return shortcut.isEmpty() ? I(QString::fromLatin1(label)) : I(QString::fromLatin1(label)) + QStringLiteral("    ") + shortcut;
        });
        return AppPopupMenuOption{.value = id, .label = text, .enabled = enabled, .dividerBefore = divider, .checked = checked};
    };
    QList<AppPopupMenuOption> options;
    // With a table of n steps the last index is n - 1, and there the entry disappears. Zoom Out
    // does the same at index 0.
    if (model.zoomIndex() < int(kBrowserZoomSteps.size()) - 1)
        options << option("workbench.action.browser.zoomIn", "Zoom In", available);
    if (model.zoomIndex() > 0)
        options << option("workbench.action.browser.zoomOut", "Zoom Out", available);
    options << option("workbench.action.browser.resetZoom", "Reset Zoom", available);
    options << option("workbench.action.browser.showFind", "Find in Page", available, true);
    options << option("workbench.action.browser.toggleDeviceEmulation", "Device Emulation", true, false, model.device().has_value());
    options << option("workbench.action.browser.openExternal", "Open in External Browser", !model.url().isEmpty());
    if (onAgentShareChanged_)
        options << option("browser.shareWithAgent", "Share with Agent", true, true, agentShared_);
    options << option("browser.openSettings", "Browser Settings", true, true);
    return options;
}

Task<void> CcBrowserNavBar::showActionsMenu(QPoint at)
{
    // The menu may stay open for long, and the bar can be destroyed meanwhile. After the wait,
    // self is therefore checked before any member is used. An empty choice means that the menu was
    // closed without picking anything.
    QPointer<CcBrowserNavBar> self(this);
    const std::optional<QVariant> chosen = co_await showAppPopupMenu(this, actionsMenuOptions(), at);
    if (!self || !chosen)
        co_return;
    co_await self->runMenuChoice(*chosen);
}

// Takes the value by copy, so it lives in the coroutine's own frame for as long as an awaited
// action runs. An unknown id falls through and does nothing.
Task<void> CcBrowserNavBar::runMenuChoice(QVariant value)
{
    const QString id = value.toString();
    CcBrowserEditorController& controller = controller_;
    if (id == QLatin1String("workbench.action.browser.zoomIn"))
        co_await controller.zoomIn();
    else if (id == QLatin1String("workbench.action.browser.zoomOut"))
        co_await controller.zoomOut();
    else if (id == QLatin1String("workbench.action.browser.resetZoom"))
        co_await controller.resetZoom();
    else if (id == QLatin1String("workbench.action.browser.showFind"))
        co_await controller.showFind();
    else if (id == QLatin1String("workbench.action.browser.toggleDeviceEmulation"))
        co_await controller.setEmulationVisible(!controller.model().device().has_value());
    else if (id == QLatin1String("workbench.action.browser.openExternal"))
        co_await controller.openExternal();
    else if (id == QLatin1String("browser.shareWithAgent")) {
        // Checked again because the callback can have been cleared while the menu was open. It
        // gets the wanted new state; agentShared_ itself changes only in setAgentShared().
        if (onAgentShareChanged_)
            onAgentShareChanged_(!agentShared_);
    } else if (id == QLatin1String("browser.openSettings")) {
        // Settings lie outside this tab, so the request goes through the app's command
        // environment, with the top-level window as its context.
        AppCommandInvocation invocation;
        invocation.ref = &container_;
        invocation.rootContext = window();
        invocation.source = QStringLiteral("browser");
        appCommandEnvironment().openSettingsRoute(invocation, QStringLiteral("settings_displays"), QStringLiteral("/settings/displays"));
    }
}

void CcBrowserNavBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(AppColors::surface));
    // Painted after the background fill, which would otherwise cover this one-pixel line at the
    // bottom edge.
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(AppColors::hairline));
}

} // namespace tallisk
