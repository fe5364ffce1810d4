/*
 * Lays out a page as a fixed header bar above a scrolling, centred column, and controls how the
 * page is left. rebuild() asks the page's build functions for the parts in a set order and
 * replaces the old ones, keeping the scroll position. Leaving by back() may first run an
 * asynchronous hook, and leave() then emits left() and moves the router. Being hidden any other
 * way calls keepInputOnLeave() instead. The flags closing_, popAllowed_, hookRunning_ and
 * inputKept_ keep these routes from overlapping.
 */
#include "app/friend_chat/friend_page_base.h"

#include "app/router/app_router.h"
#include "platform/outside_text.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>
#include <QtGui/QHideEvent>
#include <QtGui/QShowEvent>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

const QColor kPageColour(0xED, 0xED, 0xED);
const QColor kRuleColour(0xD9, 0xDD, 0xE3);

// Keeps its one child centred at most 720 px wide.
class CentredBox : public QWidget {
public:
    CentredBox(QWidget* child, QWidget* parent = nullptr) : QWidget(parent), child_(child)
    {
        // child_ is already set when setParent() sends ChildAdded, so childEvent() recognises the
        // child and starts watching it.
        child->setParent(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return child_ ? QSize(child_->sizeHint().width(), heightFor(width())) : QSize(); }
    // A minimum width of 0 lets the page become narrower than its content would like.
    QSize minimumSizeHint() const override { return QSize(0, child_ ? heightFor(width()) : 0); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return heightFor(w); }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::LayoutRequest) {
            updateGeometry();
            place();
        }
        return QWidget::event(e);
    }
    void childEvent(QChildEvent* e) override
    {
        if (e->type() == QEvent::ChildAdded && e->child() == child_)
            child_->installEventFilter(this);
        QWidget::childEvent(e);
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // A change inside the child posts its layout request to the child, not to this box.
        // Catching it here passes the new height up to the outer layout and resizes the child.
        if (o == child_ && e->type() == QEvent::LayoutRequest) {
            updateGeometry();
            place();
        }
        return QWidget::eventFilter(o, e);
    }

private:
    int columnWidth(int w) const { return std::min(w, FriendPageBase::kMaxContentWidth); }
    int heightFor(int w) const
    {
        // Height is measured at the capped width, since text in a wide window still wraps at the
        // column's width.
        const int cw = columnWidth(w);
        return child_->hasHeightForWidth() ? child_->heightForWidth(cw) : child_->sizeHint().height();
    }
    void place()
    {
        if (!child_)
            return;
        const int cw = columnWidth(width());
        // With a limit of 720, a box 1000 px wide puts the child at x 140. It fills the box's
        // height but is never given less than it needs.
        child_->setGeometry((width() - cw) / 2, 0, cw, std::max(height(), heightFor(width())));
    }
    QPointer<QWidget> child_;
};

// The two rules at the column's edges over the whole page; takes no input.
class ColumnRules : public QWidget {
public:
    explicit ColumnRules(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const int cw = std::min(width(), FriendPageBase::kMaxContentWidth);
        const int left = (width() - cw) / 2;
        QPainter p(this);
        p.fillRect(QRect(left, 0, 1, height()), kRuleColour);
        // One pixel back from the edge, so that the right rule lies inside the column.
        p.fillRect(QRect(left + cw - 1, 0, 1, height()), kRuleColour);
    }
};

} // namespace

HeightButton::HeightButton(const QString& text, QColor background, QColor foreground, QWidget* parent) : QPushButton(text, parent)
{
    setObjectName(QStringLiteral("heightButton"));
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    // name() gives the colour as #RRGGBB, so an alpha value in either colour is dropped.
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; font-size: 16px; font-weight: 600; }"
                                 "QPushButton:disabled { color: #9CA3AF; }")
                      .arg(background.name(), foreground.name()));
}

QWidget* friendCenteredPart(QWidget* part)
{
    // The box takes ownership of the part but has no parent itself; the caller must put it in a
    // layout.
    return new CentredBox(part);
}

FriendPageBase::FriendPageBase(StateContainer& container, QString exitRoute, QWidget* parent)
    : QWidget(parent), container_(container), exitRoute_(std::move(exitRoute))
{
    setObjectName(QStringLiteral("friendPage"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kPageColour);
    setPalette(pal);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);

    auto* barInner = new QWidget;
    barInner->setObjectName(QStringLiteral("friendHeaderBar"));
    barInner->setFixedHeight(kHeaderHeight);
    headerRow_ = new QHBoxLayout(barInner);
    headerRow_->setContentsMargins(8, 0, 8, 0);
    headerRow_->setSpacing(4);
    backButton_ = new QToolButton(barInner);
    backButton_->setObjectName(QStringLiteral("friendBackButton"));
    backButton_->setText(QStringLiteral("←"));
    backButton_->setAutoRaise(true);
    backButton_->setFixedSize(40, 40);
    backButton_->setStyleSheet(QStringLiteral("QToolButton { font-size: 20px; border: none; }"));
    connect(backButton_, &QToolButton::clicked, this, [this] { back(); });
    headerRow_->addWidget(backButton_);
    title_ = plainLabel(barInner);
    title_->setObjectName(QStringLiteral("friendPageTitle"));
    QFont tf = title_->font();
    tf.setPixelSize(17);
    tf.setWeight(QFont::DemiBold);
    title_->setFont(tf);
    headerRow_->addWidget(title_, 1);
    actions_ = new QWidget(barInner);
    auto* actionsRow = new QHBoxLayout(actions_);
    actionsRow->setContentsMargins(0, 0, 0, 0);
    headerRow_->addWidget(actions_);
    headerBar_ = barInner;
    outer_->addWidget(friendCenteredPart(barInner));

    body_ = new QWidget(this);
    auto* bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    scroll_ = new QScrollArea(body_);
    scroll_->setObjectName(QStringLiteral("friendPageScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    bodyColumn->addWidget(scroll_, 1);
    outer_->addWidget(body_, 1);
    rules_ = new ColumnRules(this);

    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left)}) {
        auto* shortcut = new QShortcut(keys, this);
        // The keys work only while focus is inside this page, so another page in the same window
        // does not react to them.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { back(); });
    }
    // Registered last, because rebuild() uses the title, body, scroll area, actions and rules made
    // above.
    watchI18n(this, [this] { rebuild(); });
}

FriendPageBase::~FriendPageBase() = default;

void FriendPageBase::rebuild()
{
    if (closing_)
        return;
    const std::optional<QString> title = pageTitle();
    setPlainText(title_, title ? I(*title) : QString());

    auto* bodyColumn = static_cast<QVBoxLayout*>(body_->layout());
    // Built before the old parts go: a page may move a kept widget into the new part.
    QWidget* header = buildPageHeader();
    // On the first rebuild there is no old part, and deleting null does nothing.
    delete headerPart_.data();
    if (header) {
        headerPart_ = friendCenteredPart(header);
        bodyColumn->insertWidget(0, headerPart_);
    }
    QWidget* footer = buildPageFooter();
    delete footerPart_.data();
    if (footer) {
        footerPart_ = friendCenteredPart(footer);
        bodyColumn->addWidget(footerPart_);
    }
    // The content always builds first: the sections and the overlay use what it found.
    QWidget* content = buildPageContent();
    const QList<QWidget*> sections = buildPageSlivers();
    // Read before the content is swapped, since the new widget brings its own scroll range.
    const int keep = scroll_->verticalScrollBar()->value();
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("friendPageColumn"));
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    if (sections.isEmpty()) {
        if (content)
            v->addWidget(content);
    } else {
        // When there are sections, the content was built only for what it found out. It is deleted
        // here, so no section may be a child of it.
        delete content;
        for (QWidget* s : sections)
            v->addWidget(s);
    }
    // Takes up the spare height, so short content stays at the top.
    v->addStretch(1);
    auto* holder = new QWidget;
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(friendCenteredPart(column));
    // takeWidget() hands ownership back, so the old content has to be deleted here.
    delete scroll_->takeWidget();
    scroll_->setWidget(holder);
    column_ = column;
    // Waits one turn of the event loop so the new column can be laid out first; the bar limits the
    // value if the content became shorter.
    QTimer::singleShot(0, this, [this, keep] {
        if (scroll_)
            scroll_->verticalScrollBar()->setValue(keep);
    });

    delete overlay_.data();
    if (QWidget* overlay = buildPageOverlay()) {
        overlay->setParent(this);
        overlay_ = overlay;
        // A child added to a page already on screen stays hidden until it is shown.
        overlay->show();
    }

    QLayout* actionsRow = actions_->layout();
    // The old actions are deleted before buildPageActions() runs, so unlike the header, an action
    // widget cannot be kept and returned again.
    while (QLayoutItem* item = actionsRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (QWidget* a : buildPageActions()) {
        a->setParent(actions_);
        actionsRow->addWidget(a);
    }
    layoutColumn();
}

std::pair<int, int> FriendPageBase::columnEdges() const
{
    const int cw = std::min(width(), kMaxContentWidth);
    const int left = (width() - cw) / 2;
    // The right edge is exclusive: with a limit of 720, a width of 1000 gives 140 and 860.
    return {left, left + cw};
}

void FriendPageBase::layoutColumn()
{
    rules_->setGeometry(rect());
    rules_->raise();
    if (overlay_) {
        const auto [left, right] = columnEdges();
        const int top = kHeaderHeight;
        overlay_->setGeometry(left, top, right - left, height() - top);
        // Raised after the rules, so the overlay covers them below the header.
        overlay_->raise();
    }
}

void FriendPageBase::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutColumn();
}

void FriendPageBase::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
}

void FriendPageBase::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window hides spontaneously and comes back as it was.
    if (!event->spontaneous())
        leavingWithoutBack();
}

void FriendPageBase::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each showing may keep the input once more.
    inputKept_ = false;
}

void FriendPageBase::leavingWithoutBack()
{
    // A page leaving through back() has had its hook or needed none, so nothing more is kept.
    if (closing_ || popAllowed_ || inputKept_)
        return;
    inputKept_ = true;
    // Also called from destructors: an account that already closed has nowhere to write to.
    try {
        keepInputOnLeave();
    } catch (...) {
    }
}

void FriendPageBase::push(const QString& location)
{
    if (AppRouter* router = rootNavigator())
        router->go(location);
}

void FriendPageBase::leave()
{
    // Set before the signal, so a listener that calls back() or causes a rebuild gets no further.
    // It also stops the hide that follows a pop from keeping the input.
    closing_ = true;
    Q_EMIT left();
    AppRouter* router = rootNavigator();
    // A page that is not the router's current one only emits left(); popping here would remove
    // some other page.
    if (!router || router->currentPage() != this)
        return;
    if (router->canPop())
        router->pop();
    else
        router->go(exitRoute_);
}

void FriendPageBase::back()
{
    if (closing_)
        return;
    BeforePop hook = onBeforePagePop();
    if (!hook) {
        leave();
        return;
    }
    // Single flight: presses while the hook runs are dropped.
    if (hookRunning_)
        return;
    hookRunning_ = true;
    scope_.spawn([this, hook] { return runBeforePop(hook); }, "friend page before pop");
}

Task<void> FriendPageBase::runBeforePop(BeforePop hook)
{
    co_await scope_.enter();
    bool agreed = false;
    try {
        // Cancellation is passed on, while any other failure counts as a refusal and leaves the
        // page open.
        agreed = co_await hook();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        agreed = false;
    }
    // The page may have been closed while the hook was waiting.
    if (closing_)
        co_return;
    if (!agreed) {
        // Cleared only on refusal, so the user can try again. After agreement it stays set, and
        // presses before the page goes are dropped.
        hookRunning_ = false;
        co_return;
    }
    // Set before the deferred leave, so a hide in between does not call keepInputOnLeave().
    popAllowed_ = true;
    QPointer<FriendPageBase> self(this);
    // Leaving can take the page away, so it waits until this coroutine has returned.
    QTimer::singleShot(0, this, [self] {
        if (self && !self->closing_)
            self->leave();
    });
}

} // namespace tallisk
