/*
 * Builds the frame that settings screens share and swaps what it shows. SettingsScaffold stacks a
 * title bar over a SettingsPageContent, and setBody() hides that column in favour of another
 * widget until it is given null. A change of state can travel through scheduleRebuild(), which
 * queues rebuildNow() and with it the function stored by setRebuild(). Children and bodies that
 * are replaced are hidden at once but deleted later. The leading button and the Escape key both
 * end in exit().
 */
#include "app/settings/settings_scaffold.h"
#include "platform/outside_text.h"

#include "app/router/app_router.h"
#include "app/settings/settings_icons.h"
#include "app/settings/settings_typography.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QShortcut>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

class ScaffoldLeadingButton : public QAbstractButton {
public:
    ScaffoldLeadingButton(SettingsIcon icon, QWidget* parent) : QAbstractButton(parent), icon_(icon)
    {
        setFixedSize(36, 36);
        setCursor(Qt::PointingHandCursor);
        // Tab can focus the button but a click cannot, so the highlight that paintEvent() draws
        // for focus does not stay behind after a mouse press.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown() || hasFocus()) {
            p.setPen(Qt::NoPen);
            // Alpha is 24 while pressed and 12 for hover or focus, so a press stands out from the
            // hover before it.
            p.setBrush(QColor(0, 0, 0, isDown() ? 24 : 12));
            p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        // The 20 pixel icon starts at 8 in the fixed 36 pixel button, which centres it: 8 + 20 + 8
        // = 36.
        paintSettingsIcon(p, QRectF(8, 8, 20, 20), icon_, QColor(0x33, 0x41, 0x55));
    }
    // paintEvent() asks underMouse(), so entering and leaving both have to request a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    SettingsIcon icon_;
};

class ScaffoldTitleBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(QColor(0xE5, 0xE7, 0xEB));
        // The last pixel row is height() - 1, so a bar 56 high has its rule at y = 55.
        p.drawLine(0, height() - 1, width(), height() - 1);
    }
};

} // namespace

SettingsPageContent::SettingsPageContent(int maxWidth, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsPageContent"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("settingsScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget(scroll_);
    canvas->setObjectName(QStringLiteral("settingsCanvas"));
    canvas->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(0, 0, 0, 0);
    column_ = new QWidget(canvas);
    column_->setObjectName(QStringLiteral("settingsColumn"));
    column_->setMaximumWidth(maxWidth);
    centre->addStretch(0);
    // The column has the only non-zero stretch, so it grows first, up to its maximum width; the
    // two outer stretches then share what is left. With a maximum of 720 in a canvas 1000 wide,
    // 140 remains on each side.
    centre->addWidget(column_, 1);
    centre->addStretch(0);
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(kInsets, kInsets, kInsets, kInsets);
    columnLayout_->setSpacing(0);
    // This stretch stays the last item of the column. It takes the spare height so that the
    // children keep to the top, and addChild(), addSpacing() and clear() count on its place.
    columnLayout_->addStretch(1);
    scroll_->setWidget(canvas);
    scroll_->viewport()->setAutoFillBackground(false);
    canvas->setStyleSheet(QString());
    outer->addWidget(scroll_);
}

void SettingsPageContent::addChild(QWidget* child)
{
    // Index count() - 1 lies just before the trailing stretch: with two children the count is 3,
    // so the new one goes in at index 2.
    columnLayout_->insertWidget(columnLayout_->count() - 1, child);
    // Shown now rather than on the layout's next turn, so a rebuilt screen is whole at once.
    if (isVisible())
        child->show();
}

void SettingsPageContent::addSpacing(int px)
{
    columnLayout_->insertSpacing(columnLayout_->count() - 1, px);
}

void SettingsPageContent::clear()
{
    // Stopping at one item leaves the trailing stretch in place for the next addChild().
    while (columnLayout_->count() > 1) {
        QLayoutItem* item = columnLayout_->takeAt(0);
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so a widget that was not hidden could still be
            // drawn among its replacements.
            w->hide();
            w->deleteLater();
        }
        // takeAt() gives up the layout item, which is separate from the widget it wraps. Spacings
        // have no widget and end here.
        delete item;
    }
}

// Lists the widgets in layout order; spacings and the trailing stretch have a null widget() and
// drop out. The name hides QObject::children() for callers that hold this type.
QList<QWidget*> SettingsPageContent::children() const
{
    QList<QWidget*> out;
    for (int i = 0; i < columnLayout_->count(); ++i)
        if (QWidget* w = columnLayout_->itemAt(i)->widget())
            out << w;
    return out;
}

// The insets are layout margins, and paintEvent() fills the full rectangle, so they show as a
// filled border around the child. A null child leaves the card empty until setChild().
SettingsCard::SettingsCard(QWidget* child, int insets, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsCard"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(insets, insets, insets, insets);
    layout_->setSpacing(0);
    if (child)
        setChild(child);
}

void SettingsCard::setChild(QWidget* child)
{
    layout_->addWidget(child);
}

QColor SettingsCard::fillColor()
{
    return QColor(0xF3, 0xF4, 0xF6);
}

void SettingsCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fillColor());
    p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

SettingsScaffold::SettingsScaffold(SettingsScaffoldOptions options, QWidget* parent) : QWidget(parent), options_(std::move(options))
{
    setObjectName(QStringLiteral("settingsScaffold"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);

    auto* bar = new ScaffoldTitleBar(this);
    bar->setObjectName(QStringLiteral("settingsTitleBar"));
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 0, 12, 0);
    row->setSpacing(8);
    leading_ = new ScaffoldLeadingButton(options_.useCloseIcon ? SettingsIcon::close : SettingsIcon::arrowBack, bar);
    leading_->setObjectName(QStringLiteral("settingsLeading"));
    connect(leading_, &QAbstractButton::clicked, this, [this] { exit(); });
    row->addWidget(leading_);
    title_ = plainLabel(options_.title, bar);
    title_->setTextFormat(Qt::PlainText);
    title_->setObjectName(QStringLiteral("settingsTitle"));
    SettingsTypography::apply(title_, SettingsTextRole::titleLarge);
    // Stretch 1 gives the title the free width, which keeps the actions at the right end.
    row->addWidget(title_, 1);
    actions_ = new QHBoxLayout;
    actions_->setSpacing(6);
    row->addLayout(actions_);
    outer_->addWidget(bar);

    content_ = new SettingsPageContent(options_.maxWidth, this);
    outer_->addWidget(content_, 1);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape acts only while the focus is in this screen or one of its descendants, not anywhere
    // in the window.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { exit(); });
    SettingsTypography::apply(this, SettingsTextRole::bodyMedium);
    // The title keeps its own role over the screen's default text.
    SettingsTypography::apply(title_, SettingsTextRole::titleLarge);
}

void SettingsScaffold::setTitle(const QString& title)
{
    setPlainText(title_, title);
}

QString SettingsScaffold::title() const
{
    return title_->text();
}

void SettingsScaffold::addAction(QWidget* action)
{
    actions_->addWidget(action);
}

// Pass new widgets rather than ones already in the column: clear() has scheduled those for
// deletion, and adding them again would not cancel it.
void SettingsScaffold::setChildren(const QList<QWidget*>& children)
{
    content_->clear();
    for (QWidget* child : children)
        content_->addChild(child);
}

void SettingsScaffold::setBody(QWidget* body)
{
    // Setting the current body again must not reach the deletion below. The same test makes null a
    // no-op when no body is set.
    if (body_ == body)
        return;
    if (body_) {
        body_->hide();
        body_->deleteLater();
        body_ = nullptr;
    }
    if (body) {
        body_ = body;
        // The scaffold becomes the owner. Reparenting hides a widget, hence the explicit show()
        // below.
        body->setParent(this);
        outer_->addWidget(body, 1);
        content_->hide();
        body->show();
    } else {
        content_->show();
    }
}

void SettingsScaffold::setRebuild(std::function<void()> rebuild)
{
    rebuild_ = std::move(rebuild);
}

void SettingsScaffold::scheduleRebuild()
{
    if (rebuildPending_)
        return;
    rebuildPending_ = true;
    // The queued call is bound to this object, so Qt drops it if the screen is destroyed first.
    QMetaObject::invokeMethod(this, [this] { rebuildNow(); }, Qt::QueuedConnection);
}

void SettingsScaffold::rebuildNow()
{
    // Cleared before the rebuild runs, so that a request made during it queues another one instead
    // of being lost.
    rebuildPending_ = false;
    if (rebuild_)
        rebuild_();
}

// onExit runs first in every case. A leave function then takes the place of routing; without one
// the router pops, or goes to fallbackRoute when it cannot pop.
void SettingsScaffold::exit()
{
    if (options_.onExit)
        options_.onExit();
    if (options_.leave) {
        // The copy keeps the function alive while it runs, even if it replaces leave through
        // setLeave() or destroys this screen.
        std::function<void()> leave = options_.leave;
        leave();
        return;
    }
    AppRouter* router = rootNavigator();
    if (!router)
        return;
    if (router->canPop())
        router->pop();
    else
        router->go(options_.fallbackRoute);
}

} // namespace tallisk
