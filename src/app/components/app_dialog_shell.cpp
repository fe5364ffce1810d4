/*
 * Builds a dialog's panel and shows it over a window behind a dimmed barrier. The shell stacks
 * heading, body or children and a wrapping row of actions, and works out how large it may be in a
 * given window; the route is a child covering that window, and it sizes and centres the shell. A
 * resize of the window or a layout request from the shell reaches the route's event filter, which
 * leads to relayout(). Escape, a press on a dismissible barrier and the end of the account's
 * session all go through close(), which reports its result at most once.
 */
#include "app/components/app_dialog_shell.h"
#include "app/components/account_overlays.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_text_field.h"
#include "platform/outside_text.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

constexpr int kPadding = 20;
constexpr int kVerticalInset = 24;
constexpr int kActionGap = 8;

QLabel* textLabel(const QString& text, const AppTextStyle& style, QWidget* parent)
{
    auto* l = plainLabel(text, parent);
    // Titles often carry names from manifests, servers and files: never read them as markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(AppControlStyles::resolve(style).font());
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, style.color.value_or(color(ink)));
    l->setPalette(p);
    return l;
}

bool isEmptySpacer(QWidget* w)
{
    return w->property("appSpacer").toBool();
}

// Right-aligned actions 8 apart, wrapping onto further rows when the width runs out.
class ActionRow : public QWidget {
public:
    ActionRow(QList<QWidget*> actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions))
    {
        // The row becomes the buttons' parent, so they are deleted with it and place() can
        // position them in its coordinates.
        for (QWidget* a : actions_)
            a->setParent(this);
        QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Fixed);
        p.setHeightForWidth(true);
        setSizePolicy(p);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return place(w, false); }
    QSize sizeHint() const override
    {
        // Starts one gap below zero because n buttons have n - 1 gaps: two of 80 give -8 + 88 + 88
        // = 168. Without buttons it stays at -8, hence the clamp to 0.
        int w = -kActionGap;
        for (QWidget* a : actions_)
            w += a->sizeHint().width() + kActionGap;
        return {std::max(0, w), place(std::max(0, w), false)};
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(width(), true); }

private:
    // Measures the rows and, with apply, also moves the buttons, so the height promised by
    // heightForWidth() matches what resizeEvent() lays out. Buttons 100, 80 and 90 wide in 200:
    // 100 + 8 + 80 = 188 fits, 188 + 8 + 90 does not, so the third starts a second row; at 32 high
    // each, the result is 32 + 8 + 32 = 72.
    int place(int avail, bool apply) const
    {
        QList<QList<QWidget*>> rows(1);
        int used = 0;
        for (QWidget* a : actions_) {
            const int w = a->sizeHint().width();
            // The test for an empty row gives a button wider than avail a row of its own, without
            // a blank row before it.
            if (!rows.last().isEmpty() && used + kActionGap + w > avail) {
                rows.append(QList<QWidget*>());
                used = 0;
            }
            used += (rows.last().isEmpty() ? 0 : kActionGap) + w;
            rows.last().append(a);
        }
        int y = 0;
        for (const auto& row : rows) {
            int rowW = -kActionGap, rowH = 0;
            for (QWidget* a : row) {
                rowW += a->sizeHint().width() + kActionGap;
                rowH = std::max(rowH, a->sizeHint().height());
            }
            int x = avail - rowW;
            for (QWidget* a : row) {
                const QSize s = a->sizeHint();
                if (apply)
                    a->setGeometry(x, y + (rowH - s.height()) / 2, s.width(), s.height());
                x += s.width() + kActionGap;
            }
            y += rowH + kActionGap;
        }
        // Takes off the gap added after the last row; with no actions the single empty row comes
        // out as 0.
        return std::max(0, y - kActionGap);
    }

    QList<QWidget*> actions_;
};

// Asks for its content's whole height, so that the shell grows to its maximum first; only what
// is left over scrolls.
class BodyScroll : public QScrollArea {
public:
    explicit BodyScroll(QWidget* body, QWidget* parent) : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        body->setAutoFillBackground(false);
        // setWidget() also installs the scroll area as the body's event filter, which
        // eventFilter() below depends on.
        setWidget(body);
        QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
        p.setHeightForWidth(true);
        setSizePolicy(p);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        const QWidget* body = widget();
        return body->hasHeightForWidth() ? body->heightForWidth(w) : body->sizeHint().height();
    }
    QSize sizeHint() const override
    {
        const QSize body = widget()->sizeHint();
        return {body.width(), heightForWidth(body.width())};
    }
    // Lets the layout squeeze a tall body down to 80 and scroll it, while a body of 50 keeps its
    // full 50.
    QSize minimumSizeHint() const override { return {0, std::min(widget()->sizeHint().height(), 80)}; }

protected:
    // A body that grows (a block or a message shown) asks the shell to grow with it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

} // namespace

QWidget* AppDialogShell::hSpacer(int width)
{
    auto* w = new QWidget;
    w->setFixedSize(width, 0);
    // The mark isEmptySpacer() looks for when the shell sorts its actions.
    w->setProperty("appSpacer", true);
    return w;
}

int AppDialogShell::sideInset(int windowWidth)
{
    // The panel gets at most 420 in a 500 px window, and 467 in one of 499.
    return windowWidth >= 500 ? 40 : 16;
}

AppDialogShell::AppDialogShell(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options))
{
    setAttribute(Qt::WA_StyledBackground, false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scope_ = new AppFormFocusScope(this);
    outer->addWidget(scope_);
    auto* col = new QVBoxLayout(scope_);
    col->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    col->setSpacing(0);
    const bool hasHeading = options_.titleView || options_.title || options_.subtitle;
    if (!options_.body || hasHeading) {
        if (options_.titleView)
            col->addWidget(options_.titleView);
        else if (options_.title)
            col->addWidget(textLabel(*options_.title, {.size = 15, .weight = 600, .lineHeight = 1.3, .color = color(ink)}, scope_));
        if (options_.subtitle) {
            col->addSpacing(4);
            col->addWidget(textLabel(*options_.subtitle, {.size = 12, .weight = 400, .lineHeight = 1.4, .color = color(muted)}, scope_));
        }
    }
    // A body takes the place of the children, which are not added when both are given. Its stretch
    // of 1 hands it the height that heading and actions leave over.
    if (options_.body && options_.scrollBody) {
        scroll_ = new BodyScroll(options_.body, scope_);
        col->addWidget(scroll_, 1);
    } else if (options_.body) {
        col->addWidget(options_.body, 1);
    } else {
        for (QWidget* c : options_.children)
            col->addWidget(c);
    }
    for (QWidget* a : options_.actions) {
        // ActionRow sets its own gaps, so a spacer among the actions is deleted instead of being
        // laid out as a button.
        if (isEmptySpacer(a)) {
            a->deleteLater();
            continue;
        }
        actions_.append(a);
    }
    if (!actions_.isEmpty()) {
        col->addSpacing(options_.actionsGap);
        actionRow_ = new ActionRow(actions_, scope_);
        col->addWidget(actionRow_);
    }
    setFixedWidth(options_.width);
}

QSize AppDialogShell::sizeForWindow(QSize window) const
{
    const int side = sideInset(window.width());
    const int w = std::min(options_.width, window.width() - 2 * side);
    QLayout* l = layout();
    const int natural = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
    // The smallest limit wins: in a window 400 high, with a maxHeight of 560 and content of 500,
    // the panel gets 400 - 48 = 352 and a scrolling body takes up the shortage.
    const int h = std::min({options_.maxHeight, window.height() - 2 * kVerticalInset, natural});
    return {w, h};
}

void AppDialogShell::ensureVisible(QWidget* w)
{
    // Does nothing without a scrolling body or for a widget outside it, such as an action button.
    if (scroll_ && w && scroll_->widget()->isAncestorOf(w))
        scroll_->ensureWidgetVisible(w, 0, 8);
}

void AppDialogShell::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color(white));
    p.drawRoundedRect(rect(), 14, 14);
}

AppDialogRoute::AppDialogRoute(QWidget* window, AppDialogShell* shell, bool barrierDismissible)
    : QWidget(window), shell_(shell), dismissible_(barrierDismissible)
{
    // The route now owns the shell. Changing the parent hides a widget, hence the explicit show()
    // at the end.
    shell_->setParent(this);
    setFocusPolicy(Qt::StrongFocus);
    // No layout ties the route to the window, so it has to watch for the window's resizes itself.
    window->installEventFilter(this);
    // Content that grows (an error line shown under the fields) makes the shell taller, up to its
    // maximum, instead of squashing the fields into the old height.
    shell_->installEventFilter(this);
    attachToAccount(this, [this] { close(); });
    relayout();
    show();
    raise();
    shell_->show();
}

AppDialogRoute* AppDialogRoute::of(QWidget* inside)
{
    for (QWidget* w = inside; w; w = w->parentWidget())
        if (auto* r = qobject_cast<AppDialogRoute*>(w))
            return r;
    return nullptr;
}

void AppDialogRoute::relayout()
{
    QWidget* win = parentWidget();
    setGeometry(win->rect());
    // Width comes first: wrapped labels and action rows only have a definite height for a given
    // width, so the shell is measured again once the layout has been activated.
    shell_->setFixedWidth(std::min(shell_->sizeForWindow(win->size()).width(), 100000));
    shell_->layout()->activate();
    const QSize s = shell_->sizeForWindow(win->size());
    shell_->setFixedSize(s);
    shell_->move((width() - s.width()) / 2, (height() - s.height()) / 2);
}

void AppDialogRoute::close(const QVariant& result)
{
    if (closed_)
        return;
    // Set before the signal, so a slot that calls close() again returns at once. Deletion is
    // deferred because close() may be running inside an event handler of the route or of a widget
    // in it.
    closed_ = true;
    hide();
    Q_EMIT closed(result);
    deleteLater();
}

void AppDialogRoute::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 138));
}

void AppDialogRoute::mousePressEvent(QMouseEvent* e)
{
    // Presses that the panel's widgets leave unhandled travel up to the route, so the position is
    // checked to keep them from closing the dialog.
    if (dismissible_ && !shell_->geometry().contains(e->position().toPoint()))
        close();
}

void AppDialogRoute::keyPressEvent(QKeyEvent* e)
{
    // Escape closes the route even when the barrier is not dismissible.
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool AppDialogRoute::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    // A burst of layout requests leads to one queued check, run after the current events.
    // relayout() can itself cause such requests, and comparing the sizes ends that cycle once the
    // shell fits. With this as the context, the call is dropped if the route is deleted first.
    if (watched == shell_ && event->type() == QEvent::LayoutRequest && !relayoutQueued_) {
        relayoutQueued_ = true;
        QMetaObject::invokeMethod(this, [this] {
            relayoutQueued_ = false;
            if (shell_->sizeForWindow(parentWidget()->size()) != shell_->size())
                relayout();
        }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tallisk
