/*
 * Builds, paints and runs popup menus inside a window. Options become rows through menuRows, and
 * the menu itself is a child widget laid over the whole window, so it receives the presses that
 * miss its frame. A choice travels from a row's chosen signal to AppPopupMenu::close, then out
 * through closed to either the waiting coroutine or the button's selected signal; a dismissal
 * takes the same path with an invalid value. The dismissal controller is a second way to close,
 * driven by pointer positions in global coordinates, and must be stopped or destroyed once its
 * menu is done.
 */
#include "app/components/app_popup_menu.h"
#include "app/components/shown_texts_language.h"
#include "app/components/account_overlays.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_glyphs.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

using namespace AppColors;

namespace {

constexpr QRgb kHoverBlue = 0xFF6597F7;
constexpr QRgb kFrameGrey = 0xFFB0B0B0;
constexpr QRgb kMenuBackground = 0xFFF9F9F9;

// Callers shrink the radius along with the rectangle, so a small menu radius could go below zero;
// it is held at zero, which gives square corners.
QPainterPath rounded(const QRectF& r, double radius)
{
    QPainterPath p;
    p.addRoundedRect(r, std::max(radius, 0.0), std::max(radius, 0.0));
    return p;
}

// The 1 px border whose outer half is grey and inner half white.
class MenuFrame : public QWidget {
public:
    MenuFrame(QWidget* parent, QColor background) : QWidget(parent), background_(background)
    {
        // AppPopupMenuItemBody::paintEvent looks for this property on its parent to decide whether
        // to clip its fill to the frame.
        setProperty("appMenuFrame", true);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double r = AppControlMetrics::of().menuRadius;
        const QRectF outer = rect();
        // Three nested outlines, each half a pixel inside the last. Subtracting one from the next
        // leaves two rings of half a pixel, and the innermost path is the area behind the rows.
        const QPainterPath o = rounded(outer, r);
        const QPainterPath m = rounded(outer.adjusted(0.5, 0.5, -0.5, -0.5), r - 0.5);
        const QPainterPath i = rounded(outer.adjusted(1, 1, -1, -1), r - 1);
        p.fillPath(i, background_);
        p.fillPath(o.subtracted(m), color(kFrameGrey));
        p.fillPath(m.subtracted(i), color(white));
    }

private:
    QColor background_;
};

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The line stops 16 short of both sides: in a menu 200 wide it runs from 16 to 184.
        p.fillRect(QRect(16, 0, width() - 32, 1), color(hairline));
    }
};

} // namespace

// Rounding up keeps the fraction of the widest label. Example: a widest label of 70.2 gives 71 +
// 32 = 103, or 143 once some option has an icon and some option is checked. The extra columns are
// added once for the whole menu, however many options use them.
int appPopupMenuWidth(const QList<AppPopupMenuOption>& options, double textScale)
{
    AppTextStyle style = AppControlStyles::popupMenu();
    style.size = style.sizeOr(13) * textScale;
    const QFontMetricsF fm(style.font());
    double widest = 0;
    bool anyIcon = false, anyChecked = false;
    for (const auto& o : options) {
        widest = std::max(widest, fm.horizontalAdvance(o.label));
        anyIcon = anyIcon || !o.icon.isNull();
        anyChecked = anyChecked || o.checked;
    }
    return int(std::ceil(widest)) + 32 + (anyIcon ? 20 : 0) + (anyChecked ? 20 : 0);
}

AppPopupMenuItemBody::AppPopupMenuItemBody(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options))
{
    // A menu lists what the user or a peer named (a model, a file): hidden characters as markers.
    // A text left as it was stays the catalog's own, which follows the language.
    if (const QString shown = displayText(OutsideText(o_.label)); shown != o_.label)
        o_.label = shown;
    setFixedSize(o_.width, o_.height);
    setCursor(o_.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFont(AppControlStyles::popupMenu().font());
    followKeptTexts(this, [this](const auto& follow) { follow(o_.label); }, [this] { update(); });
}

void AppPopupMenuItemBody::setHovered(bool hovered)
{
    hovered_ = hovered;
    update();
}

// Hover wins over the checked fill, and a disabled row shows no hover even while hovered_ is set.
// A transparent result lets the frame's background show through.
QColor AppPopupMenuItemBody::backgroundColor() const
{
    if (hovered_ && o_.enabled)
        return color(kHoverBlue);
    if (o_.highlightChecked && o_.checked)
        return color(fill);
    return Qt::transparent;
}

// Uses the same hover test as backgroundColor, so white text appears only on the hover fill; a
// danger row gives up its own colour while hovered.
QColor AppPopupMenuItemBody::textColor() const
{
    if (hovered_ && o_.enabled)
        return color(white);
    return color(o_.danger ? danger : ink);
}

void AppPopupMenuItemBody::paintEvent(QPaintEvent*)
{
    const auto& m = AppControlMetrics::of();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inside a menu frame, fills stay within its rounded inner edge.
    if (QWidget* frame = parentWidget(); frame && frame->property("appMenuFrame").toBool()) {
        // The radius and the inset of 1 match the innermost outline in MenuFrame. The frame's
        // rectangle is moved by -pos() into this row's coordinates: for a row at y = 34 the clip
        // begins at y = -33, so only rows near the frame's corners are cut.
        const double r = AppControlMetrics::of().menuRadius - 1;
        p.setClipPath(rounded(QRectF(frame->rect()).adjusted(1, 1, -1, -1).translated(-pos()), r));
    }
    p.fillRect(rect(), backgroundColor());
    // The clip is for the fill alone; the glyph, icon and label are drawn without it.
    p.setClipping(false);
    const QColor fg = textColor();
    double x = m.menuItemPadding;
    const double midY = height() / 2.0;
    // The column is skipped over on unchecked rows too, so that the labels of a menu with a
    // checked option line up.
    if (o_.reserveCheckColumn) {
        if (o_.checked)
            paintAppGlyph(p, QRectF(x, midY - m.menuCheckSize / 2, m.menuCheckSize, m.menuCheckSize), AppGlyph::check, fg);
        x += m.menuCheckSize + m.menuCheckGap;
    }
    if (!o_.icon.isNull()) {
        const QRect box(int(x), int(midY - m.menuIconSize / 2), int(m.menuIconSize), int(m.menuIconSize));
        paintTintedIcon(p, o_.icon, box, fg);
        x += m.menuIconSize + m.menuIconGap;
    }
    // The label gets what is left after the columns to its left and the padding on the right; a
    // longer one ends in an ellipsis.
    const double textW = width() - x - m.menuItemPadding;
    p.setPen(fg);
    p.setFont(font());
    p.drawText(QRectF(x, 0, textW, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(o_.label, Qt::ElideRight, int(textW)));
}

void AppPopupMenuItemBody::enterEvent(QEnterEvent*)
{
    setHovered(true);
}

void AppPopupMenuItemBody::leaveEvent(QEvent*)
{
    setHovered(false);
}

// The choice is made on release, and only if the pointer is still over the row, so dragging off
// before letting go cancels it. A disabled row emits nothing and its menu stays open.
void AppPopupMenuItemBody::mouseReleaseEvent(QMouseEvent* e)
{
    if (o_.enabled && rect().contains(e->position().toPoint()))
        Q_EMIT chosen();
}

// Finishes without keeping the listener; false says that nothing was registered.
// AppPopupMenuDismissController::start ignores the answer, so the controller counts as started all
// the same.
Task<bool> GlobalPointerMonitor::startDown(DownListener)
{
    co_return false;
}

Task<> GlobalPointerMonitor::stopDown(DownListener)
{
    co_return;
}

Task<std::optional<double>> GlobalPointerMonitor::start(DragListener)
{
    co_return std::nullopt;
}

Task<> GlobalPointerMonitor::stop()
{
    co_return;
}

// Wraps widgets that exist already into keys of their own. A null anchor becomes no anchor, while
// a null first row becomes an empty key, which makes onNativeDown do nothing.
AppPopupMenuDismissController::AppPopupMenuDismissController(QWidget* context, QPointer<QWidget> firstRow,
                                                             QPointer<QWidget> lastRow, QPointer<QWidget> anchor,
                                                             std::function<void()> close)
    : AppPopupMenuDismissController(context, AppWidgetKey(firstRow.data()), AppWidgetKey(lastRow.data()),
                                    anchor ? std::optional(AppWidgetKey(anchor.data())) : std::nullopt, std::move(close))
{
}

AppPopupMenuDismissController::AppPopupMenuDismissController(QWidget* context, AppWidgetKey firstRow,
                                                             AppWidgetKey lastRow, std::optional<AppWidgetKey> anchor,
                                                             std::function<void()> close)
    : context_(context), first_(std::move(firstRow)), last_(std::move(lastRow)), anchor_(std::move(anchor)),
      close_(std::move(close))
{
}

// A destructor cannot wait for a task, hence dispose rather than stop.
AppPopupMenuDismissController::~AppPopupMenuDismissController()
{
    dispose();
}

Task<> AppPopupMenuDismissController::start()
{
    if (listener_)
        co_return;
    // Set before the wait, so a second start arriving meanwhile returns at once instead of
    // registering again.
    listener_ = std::make_shared<GlobalPointerMonitor::DownListener>(
        [this](double x, double y) { onNativeDown(QPointF(x, y)); });
    const GlobalPointerMonitor::DownListener listener = *listener_;
    co_await GlobalPointerMonitor::startDown(listener);
}

Task<> AppPopupMenuDismissController::stop()
{
    if (!listener_)
        co_return;
    // The exchange empties listener_ before the wait, so a repeated stop, or the destructor, finds
    // nothing left to unregister. The local copy is what stopDown receives.
    const GlobalPointerMonitor::DownListener listener = *std::exchange(listener_, nullptr);
    co_await GlobalPointerMonitor::stopDown(listener);
}

void AppPopupMenuDismissController::dispose()
{
    if (!listener_)
        return;
    const GlobalPointerMonitor::DownListener listener = *std::exchange(listener_, nullptr);
    // The same steps as stop, but the task is left to finish on its own because nobody here can
    // wait for it.
    spawnDetached(GlobalPointerMonitor::stopDown(listener), "popup menu dismissal stop");
}

// Ignores the press if the context is gone, if it hits the anchor or if the first row is missing.
// Otherwise the menu's area is the rectangle spanning the first and last rows, dividers and rows
// between them included. Example: rows at y 100 to 134 and 169 to 203 make 150 an inside point and
// 204 an outside one.
void AppPopupMenuDismissController::onNativeDown(QPointF global)
{
    if (!context_)
        return;
    // A hidden widget counts as missing, as does one that has been destroyed.
    const auto globalRect = [](QWidget* w) -> std::optional<QRectF> {
        if (!w || !w->isVisible())
            return std::nullopt;
        return QRectF(w->mapToGlobal(QPointF(0, 0)), QSizeF(w->size()));
    };
    if (anchor_)
        if (auto a = globalRect(anchor_->widget()); a && a->contains(global))
            return;
    const auto first = globalRect(first_.widget());
    if (!first)
        return;
    // A menu of one row may leave the last key empty, as openMenu does; the first row then stands
    // for both ends.
    const auto last = globalRect(last_.widget()).value_or(*first);
    if (!first->united(last).contains(global) && close_) {
        // Closing may drop this controller; the copy keeps the callable alive while it runs.
        const std::function<void()> close = close_;
        close();
    }
}

// The menu takes the window's rectangle at the moment of opening, so positions inside it equal
// window positions, which placeAt and frameRect rely on. The rows are laid out in a frame of fixed
// size.
AppPopupMenu::AppPopupMenu(QWidget* window, const QList<Row>& rows, int width, QColor background) : QWidget(window)
{
    // This callback passes no value, so whoever waits for the menu sees a dismissal.
    attachToAccount(this, [this] { close(); });
    setGeometry(window->rect());
    setFocusPolicy(Qt::StrongFocus);
    frame_ = new MenuFrame(this, background.isValid() ? background : color(kMenuBackground));
    auto* col = new QVBoxLayout(frame_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    int h = 0;
    for (const Row& r : rows) {
        if (r.dividerBefore) {
            col->addWidget(new Divider(frame_));
            // The height is added up by hand because the frame's size is fixed below. Example:
            // three rows of 34 and one divider give 103.
            h += 1;
        }
        auto body = r.body;
        // One width for the whole menu replaces whatever the row's own options carried.
        body.width = width;
        auto* row = new AppPopupMenuItemBody(body, frame_);
        const QVariant value = r.value;
        connect(row, &AppPopupMenuItemBody::chosen, this, [this, value] { close(value); });
        col->addWidget(row);
        rows_.append(row);
        h += body.height;
    }
    frame_->setFixedSize(width, h);
    // A child added to a window that is already visible stays hidden until shown. The focus is
    // needed for keyPressEvent to receive the arrows, Enter and Escape.
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

void AppPopupMenu::paintEvent(QPaintEvent*)
{
    // Elevation 8: a soft black shadow at 60 % spread below the frame.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const auto& m = AppControlMetrics::of();
    const QRectF f = frame_->geometry();
    const int steps = int(m.menuElevation);
    // Goes from the widest rectangle to the narrowest, with the alpha growing on the way: of 8
    // steps the outermost gets 1/8 of the full value and the innermost all of it. An elevation of
    // zero skips the loop, so there is no division by zero.
    for (int i = steps; i > 0; --i) {
        p.setBrush(QColor(0, 0, 0, int(255 * m.menuShadowOpacity * 0.06 * (steps - i + 1) / steps)));
        p.drawRoundedRect(f.translated(0, m.menuElevation / 3).adjusted(-i, -i / 2.0, i, i), m.menuRadius + i, m.menuRadius + i);
    }
}

void AppPopupMenu::placeAt(QPoint topLeft)
{
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires; a menu
    // larger than the window sits at 0. Example: in a window 800 wide, a frame of 200 asked for at
    // 795 goes to 600.
    const QSize s = frame_->size();
    const int x = std::clamp(topLeft.x(), 0, std::max(0, width() - s.width()));
    const int y = std::clamp(topLeft.y(), 0, std::max(0, height() - s.height()));
    frame_->move(x, y);
}

void AppPopupMenu::close(const QVariant& result)
{
    // Several routes can lead here for the same menu; the flag makes closed go out once, with the
    // first result.
    if (closed_)
        return;
    closed_ = true;
    hide();
    Q_EMIT closed(result);
    // Deletion is deferred because the call often comes from a signal of one of this menu's own
    // rows, which is still running.
    deleteLater();
}

// Call it before the menu closes: the closed signal is not repeated, and a later caller would only
// get the invalid value sent on destruction.
Task<QVariant> AppPopupMenu::result()
{
    Completer<QVariant> done;
    connect(this, &AppPopupMenu::closed, this, [done](const QVariant& v) mutable { done.complete(v); });
    // A menu that goes with its window without closing counts as dismissed.
    connect(this, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    const QVariant v = co_await done.future();
    co_return v;
}

// Presses on a row come up to this widget too, since rows do not handle them; the frame test keeps
// those from closing the menu.
void AppPopupMenu::mousePressEvent(QMouseEvent* e)
{
    if (!frame_->geometry().contains(e->position().toPoint()))
        close();
}

void AppPopupMenu::keyPressEvent(QKeyEvent* e)
{
    // Looks for the next enabled row in the given direction, wrapping round and trying each row
    // once, the starting one last. Adding twice the row count keeps the remainder from going
    // negative: with 3 rows, up from 0 gives (0 - 1 + 6) % 3 = 2. Returns -1 when no row is
    // enabled or there are no rows.
    const auto enabledStep = [this](int from, int step) {
        for (int i = 1; i <= rows_.size(); ++i) {
            const int k = int((from + step * i + rows_.size() * 2) % rows_.size());
            if (rows_[k]->options().enabled)
                return k;
        }
        return -1;
    };
    switch (e->key()) {
    case Qt::Key_Escape: close(); return;
    case Qt::Key_Down:
    case Qt::Key_Up: {
        if (hoverIndex_ >= 0)
            rows_[hoverIndex_]->setHovered(false);
        // With nothing highlighted yet, Down starts from -1 and so tries row 0 first, while Up
        // starts from 0 and wraps to the last row.
        hoverIndex_ = enabledStep(hoverIndex_ < 0 ? (e->key() == Qt::Key_Down ? -1 : 0) : hoverIndex_,
                                  e->key() == Qt::Key_Down ? 1 : -1);
        if (hoverIndex_ >= 0)
            rows_[hoverIndex_]->setHovered(true);
        return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Emits the row's own signal, so the keyboard takes the same path as a click. The
        // highlighted row is an enabled one, as enabledStep skips the others.
        if (hoverIndex_ >= 0)
            Q_EMIT rows_[hoverIndex_]->chosen();
        return;
    default: QWidget::keyPressEvent(e);
    }
}

namespace {

QList<AppPopupMenu::Row> menuRows(const QList<AppPopupMenuOption>& options, int width)
{
    // Needs a pass of its own: the first row already has to know whether a later one is checked.
    bool anyChecked = false;
    for (const auto& o : options)
        anyChecked = anyChecked || o.checked;
    QList<AppPopupMenu::Row> rows;
    for (const auto& o : options)
        rows.append({.body = {.label = o.label,
                              .width = width,
                              .height = 34,
                              .icon = o.icon,
                              .enabled = o.enabled,
                              .checked = o.checked,
                              .reserveCheckColumn = anyChecked,
                              .highlightChecked = false,
                              .danger = o.danger},
                     .value = o.value,
                     .dividerBefore = o.dividerBefore});
    return rows;
}

} // namespace

Task<std::optional<QVariant>> showAppPopupMenu(QWidget* context, QList<AppPopupMenuOption> options, QPoint globalPos)
{
    QWidget* window = context->window();
    const int width = appPopupMenuWidth(options);
    auto* menu = new AppPopupMenu(window, menuRows(options, width), width);
    // Opens 5 to the right of the requested point: a request at (100, 80) in the window gives
    // (105, 80), if the menu fits there.
    menu->placeAt(window->mapFromGlobal(globalPos) + QPoint(5, 0));
    const QList<AppPopupMenuItemBody*> rows = menu->rows();
    QPointer<QWidget> first = rows.isEmpty() ? nullptr : rows.first();
    QPointer<QWidget> last = rows.isEmpty() ? nullptr : rows.last();
    // The menu can be destroyed with its window while the controller still holds this callback.
    QPointer<AppPopupMenu> guard(menu);
    AppPopupMenuDismissController dismiss(context, first, last, nullptr, [guard] {
        if (guard)
            guard->close();
    });
    co_await dismiss.start();
    QVariant v;
    std::exception_ptr failure;
    // The controller has to be stopped on failure too, but co_await is not allowed inside a catch
    // block. The exception is therefore kept and thrown again after the stop.
    try {
        v = co_await menu->result();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dismiss.stop();
    if (failure)
        std::rethrow_exception(failure);
    // An invalid value means dismissed, so an option needs a valid value for its choice to be told
    // apart.
    co_return v.isValid() ? std::optional<QVariant>(v) : std::nullopt;
}

AppPopupMenuButton::AppPopupMenuButton(QList<AppPopupMenuOption> options, QWidget* face, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), face_(face)
{
    setCursor(Qt::PointingHandCursor);
    // The next opening's rows come from these.
    followKeptTexts(
        this,
        [this](const auto& follow) {
            for (AppPopupMenuOption& o : options_)
                follow(o.label);
        },
        {});
    if (face_) {
        face_->setParent(this);
        // Lets presses on the face reach the button beneath it, which opens the menu.
        face_->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(face_);
    }
}

AppPopupMenuButton& AppPopupMenuButton::setOptions(QList<AppPopupMenuOption> options)
{
    // Takes effect at the next opening; a menu already open keeps the rows it was built with.
    options_ = std::move(options);
    return *this;
}

AppPopupMenuButton& AppPopupMenuButton::setTooltip(const QString& tooltip)
{
    setToolTip(plainToolTip(tooltip));
    return *this;
}

AppPopupMenuButton& AppPopupMenuButton::setOffset(QPoint offset)
{
    offset_ = offset;
    return *this;
}

QSize AppPopupMenuButton::sizeHint() const
{
    if (face_)
        return face_->sizeHint();
    const int s = int(AppControlMetrics::of().iconButtonSize);
    return {s, s};
}

void AppPopupMenuButton::paintEvent(QPaintEvent*)
{
    if (face_)
        return;
    // The default face: three dots ("more") at icon size 18.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color(slate));
    const QPointF c = rect().center();
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(c.x(), c.y() + i * 5), 1.6, 1.6);
}

void AppPopupMenuButton::mousePressEvent(QMouseEvent* e)
{
    // The controller is made before the menu and its rows exist. That works because the keys are
    // looked up only when a pointer-down is handled, and openMenu attaches the rows to them.
    if (!dismiss_) {
        QPointer<AppPopupMenuButton> self(this);
        dismiss_ = std::make_unique<AppPopupMenuDismissController>(this, firstRowKey_, lastRowKey_, anchorKey_, [self] {
            if (self && self->menu_)
                self->menu_->close();
        });
        spawnDetached(dismiss_->start(), "popup menu dismissal start");
    }
    if (e->button() == Qt::LeftButton)
        openMenu();
}

AppPopupMenu* AppPopupMenuButton::openMenu()
{
    // Gives back the menu that is already open, or null without options. Past this point there is
    // at least one row, which rows.first() needs.
    if (menu_ || options_.isEmpty())
        return menu_;
    QWidget* window = this->window();
    const int width = appPopupMenuWidth(options_);
    menu_ = new AppPopupMenu(window, menuRows(options_, width), width);
    const QList<AppPopupMenuItemBody*> rows = menu_->rows();
    firstRowKey_.attach(rows.first());
    lastRowKey_.attach(rows.size() > 1 ? rows.last() : nullptr);
    // Below the button, shifted by the offset.
    menu_->placeAt(mapTo(window, QPoint(0, height())) + offset_);
    // The controller is dropped before selected goes out, and on dismissal as well. menu_ becomes
    // null only when the deferred deletion runs, so until then openMenu still returns the closing
    // menu.
    connect(menu_, &AppPopupMenu::closed, this, [this](const QVariant& v) {
        dismiss_.reset();
        if (v.isValid())
            Q_EMIT selected(v);
    });
    return menu_;
}

} // namespace tallisk
