/*
 * Draws the icons, icon buttons and rows of the browser library and runs the context menu for a
 * bookmark, a folder or empty space. A row reports taps and menu requests through the callbacks it
 * was given. The menu takes a snapshot of the library when it opens, waits for a choice and then
 * opens tabs, starts an editor or changes the library through its controller. Because the window,
 * the account or the clipboard can go away during any wait, they are held by guarded pointers and
 * checked again before use.
 */
#include "app/coding/browser/cc_browser_bookmark_menu.h"

#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_dialog.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "platform/outside_text.h"
#include "services/browser/browser_library_repository.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

using namespace AppColors;

// Draws an icon as strokes in the largest square centred in box: a box of 28 by 20 gives a side of
// 20, starting 4 in from the left. Shapes are given as fractions of that side, so one description
// serves all sizes.
void paintBrowserLibraryIcon(QPainter& p, const QRectF& box, BrowserLibraryIcon icon, const QColor& color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    // The stroke grows with the icon but never drops below 1.2: a side of 18 gives 1.5, a side of
    // 12 would give 1.0 and gets 1.2.
    QPen pen(color, std::max(1.2, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const auto at = [&](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    switch (icon) {
    case BrowserLibraryIcon::globe: {
        const QRectF c = r.adjusted(s * 0.1, s * 0.1, -s * 0.1, -s * 0.1);
        p.drawEllipse(c);
        // The inner ellipse keeps the full height and 44% of the width, which reads as a meridian.
        p.drawEllipse(c.adjusted(c.width() * 0.28, 0, -c.width() * 0.28, 0));
        p.drawLine(QPointF(c.left(), c.center().y()), QPointF(c.right(), c.center().y()));
        break;
    }
    case BrowserLibraryIcon::folder: {
        QPainterPath path(at(0.1, 0.25));
        path.lineTo(at(0.4, 0.25));
        path.lineTo(at(0.5, 0.35));
        path.lineTo(at(0.9, 0.35));
        path.lineTo(at(0.9, 0.8));
        path.lineTo(at(0.1, 0.8));
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case BrowserLibraryIcon::star:
    case BrowserLibraryIcon::starFilled: {
        QPainterPath path;
        for (int i = 0; i < 10; ++i) {
            // Ten points, 36 degrees apart, start straight up and alternate between the outer
            // radius (0.42) and the inner one (0.2).
            const double a = -M_PI / 2 + i * M_PI / 5;
            const double rad = (i % 2 ? 0.2 : 0.42) * s;
            // The upper tip reaches 0.42 above the centre but the lower ones only 0.34 below it;
            // the shift of 0.04 evens this out to 0.38 both ways.
            const QPointF pt(r.center().x() + rad * std::cos(a), r.center().y() + 0.04 * s + rad * std::sin(a));
            i ? path.lineTo(pt) : path.moveTo(pt);
        }
        path.closeSubpath();
        if (icon == BrowserLibraryIcon::starFilled)
            p.setBrush(color);
        p.drawPath(path);
        break;
    }
    case BrowserLibraryIcon::clock:
        p.drawEllipse(r.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12));
        p.drawLine(r.center(), at(0.5, 0.3));
        p.drawLine(r.center(), at(0.65, 0.6));
        break;
    case BrowserLibraryIcon::download:
        p.drawLine(at(0.5, 0.15), at(0.5, 0.62));
        p.drawLine(at(0.3, 0.44), at(0.5, 0.64));
        p.drawLine(at(0.7, 0.44), at(0.5, 0.64));
        p.drawLine(at(0.2, 0.82), at(0.8, 0.82));
        break;
    case BrowserLibraryIcon::bookmarks: {
        QPainterPath path(at(0.3, 0.15));
        path.lineTo(at(0.75, 0.15));
        path.lineTo(at(0.75, 0.85));
        path.lineTo(at(0.525, 0.68));
        path.lineTo(at(0.3, 0.85));
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case BrowserLibraryIcon::more:
        // The dots are filled without an outline, since the stroke would make them larger than the
        // radius says.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        for (double x : {0.22, 0.5, 0.78})
            p.drawEllipse(at(x, 0.5), s * 0.07, s * 0.07);
        break;
    case BrowserLibraryIcon::back:
    case BrowserLibraryIcon::forward: {
        const bool back = icon == BrowserLibraryIcon::back;
        // The forward values are the back values mirrored about 0.5, so one set of lines draws
        // both arrows.
        const double tip = back ? 0.2 : 0.8, tail = back ? 0.8 : 0.2, wing = back ? 0.45 : 0.55;
        p.drawLine(at(tip, 0.5), at(tail, 0.5));
        p.drawLine(at(tip, 0.5), at(wing, 0.25));
        p.drawLine(at(tip, 0.5), at(wing, 0.75));
        break;
    }
    case BrowserLibraryIcon::trash:
        p.drawLine(at(0.2, 0.28), at(0.8, 0.28));
        p.drawRect(QRectF(at(0.3, 0.28), at(0.7, 0.85)));
        p.drawLine(at(0.42, 0.15), at(0.58, 0.15));
        break;
    }
    // Some cases change the pen and brush; the caller's painter gets its own settings back here.
    p.restore();
}

BrowserLibraryIconView::BrowserLibraryIconView(BrowserLibraryIcon icon, int size, QColor color, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color)
{
    setFixedSize(size, size);
    // Clicks go through to the widget beneath, so an icon inside a row does not block the row's
    // tap.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BrowserLibraryIconView::setIcon(BrowserLibraryIcon icon, QColor color)
{
    icon_ = icon;
    color_ = color;
    update();
}

void BrowserLibraryIconView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintBrowserLibraryIcon(p, rect(), icon_, color_);
}

BrowserLibraryIconButton::BrowserLibraryIconButton(BrowserLibraryIcon icon, int size, QColor color, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), color_(color)
{
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

void BrowserLibraryIconButton::setIcon(BrowserLibraryIcon icon, QColor color)
{
    icon_ = icon;
    color_ = color;
    update();
}

// Sets only this class's own flag, not the widget's enabled state: hover events still arrive, but
// the fill and the pressed signal are held back.
void BrowserLibraryIconButton::setButtonEnabled(bool enabled)
{
    enabled_ = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

// An opacity of zero stops the painting only. The button keeps its place in the layout and still
// takes the mouse unless the owner makes it transparent to mouse events.
void BrowserLibraryIconButton::setOpacity(double opacity)
{
    opacity_ = opacity;
    update();
}

void BrowserLibraryIconButton::paintEvent(QPaintEvent*)
{
    if (opacity_ <= 0)
        return;
    QPainter p(this);
    p.setOpacity(opacity_);
    p.setRenderHint(QPainter::Antialiasing);
    if (hovered_ && enabled_) {
        p.setPen(Qt::NoPen);
        p.setBrush(color(fill, 0.6));
        p.drawRoundedRect(rect(), 6, 6);
    }
    QColor c = color_;
    // Scales the colour's own alpha, so a half transparent colour ends at 0.19 rather than being
    // raised to 0.38.
    if (!enabled_)
        c.setAlphaF(c.alphaF() * 0.38);
    // The icon starts 6 pixels in from the left and top, so the hover fill shows around it.
    paintBrowserLibraryIcon(p, QRectF(6, 6, size_, size_), icon_, c);
}

void BrowserLibraryIconButton::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void BrowserLibraryIconButton::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

void BrowserLibraryIconButton::mouseReleaseEvent(QMouseEvent* e)
{
    // Acts on release, and only inside the button, so dragging off cancels the press. The event
    // stays accepted either way and does not go on to a parent's release handler.
    if (e->button() == Qt::LeftButton && enabled_ && rect().contains(e->position().toPoint()))
        Q_EMIT pressed();
}

namespace {

AppElidedLabel* rowLine(const QString& text, int size, QRgb rgb)
{
    auto* l = new AppElidedLabel;
    l->setFont(AppControlStyles::resolve({.size = double(size), .lineHeight = 1.3}).font());
    l->setTextColor(color(rgb));
    l->setText(text);
    // The row handles the mouse for its whole area, so its text must not take the events.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

} // namespace

// Copies the id and the texts out of the bookmark and does not follow later changes; a changed
// bookmark needs a new row. Either callback may be empty.
BrowserBookmarkRow::BrowserBookmarkRow(const BrowserBookmark& bookmark, std::function<void()> onTap,
                                       std::function<void(QPoint)> onMenu, std::optional<QString> subtitle, QWidget* parent)
    : QWidget(parent), id_(bookmark.id), onTap_(std::move(onTap)), onMenu_(std::move(onMenu))
{
    setObjectName(QStringLiteral("bookmarkRow:") + bookmark.id);
    setCursor(Qt::PointingHandCursor);
    // The secondary press opens the menu; no second one from the context menu event.
    setContextMenuPolicy(Qt::PreventContextMenu);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(8, 6, 4, 6);
    h->setSpacing(8);
    h->addWidget(new BrowserLibraryIconView(bookmark.isFolder() ? BrowserLibraryIcon::folder : BrowserLibraryIcon::globe, 18,
                                            color(slate)),
                 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    title_ = rowLine(displayText(bookmark.title), 13, ink);
    column->addWidget(title_);
    // Without a subtitle no second line is made at all, so such a row is lower.
    if (subtitle) {
        subtitle_ = rowLine(*subtitle, 11, muted);
        column->addWidget(subtitle_);
    }
    h->addLayout(column, 1);
    more_ = new BrowserLibraryIconButton(BrowserLibraryIcon::more, 16, color(slate));
    more_->setObjectName(QStringLiteral("bookmarkRowMore"));
    // Starts invisible and transparent to the mouse. Both go together: otherwise a click at the
    // right end of a row not hovered would be lost instead of counting as a tap.
    more_->setOpacity(0);
    more_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    h->addWidget(more_, 0, Qt::AlignVCenter);
    // Opens the menu at the lower left corner of the button, in screen coordinates, unlike the
    // right click, which uses the pointer's position.
    connect(more_, &BrowserLibraryIconButton::pressed, this, [this] {
        if (hovered_ && onMenu_)
            onMenu_(more_->mapToGlobal(QPoint(0, more_->height())));
    });
}

BrowserBookmarkRow::~BrowserBookmarkRow() = default;

void BrowserBookmarkRow::setHovered(bool hovered)
{
    if (hovered == hovered_)
        return;
    hovered_ = hovered;
    // Takes effect at once, ahead of the fade, so the button can be clicked while it is still
    // appearing.
    more_->setAttribute(Qt::WA_TransparentForMouseEvents, !hovered);
    // Made on the first hover: a list of hundreds of rows builds without one each.
    if (!fade_) {
        fade_ = new QVariantAnimation(this);
        fade_->setDuration(100);
        connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            moreOpacity_ = v.toDouble();
            more_->setOpacity(moreOpacity_);
        });
    }
    // Runs on from the opacity reached so far: leaving the row when the button is at 0.4 fades
    // from 0.4 to 0, without a jump.
    fade_->stop();
    fade_->setStartValue(moreOpacity_);
    fade_->setEndValue(hovered ? 1.0 : 0.0);
    fade_->start();
    update();
}

void BrowserBookmarkRow::paintEvent(QPaintEvent*)
{
    if (!hovered_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xEE, 0xF2, 0xF8));
    p.drawRoundedRect(rect(), 6, 6);
}

void BrowserBookmarkRow::enterEvent(QEnterEvent*) { setHovered(true); }
void BrowserBookmarkRow::leaveEvent(QEvent*) { setHovered(false); }

void BrowserBookmarkRow::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::RightButton) {
        if (onMenu_)
            onMenu_(e->globalPosition().toPoint());
        e->accept();
        return;
    }
    // Accepting the press keeps it from travelling on to a parent widget; the tap itself waits for
    // the release.
    e->accept();
}

void BrowserBookmarkRow::mouseReleaseEvent(QMouseEvent* e)
{
    // A release outside the row does nothing, so a press can be taken back by moving away.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
        onTap_();
}

namespace {

// Any loaded snapshot, also while a reload runs.
std::optional<BrowserLibrarySnapshot> currentSnapshot(BrowserLibraryController& controller)
{
    const auto& state = controller.value();
    if (state.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error)
        return std::nullopt;
    return state.value;
}

// Covers both ends of a controller's life: already deleted, which empties the pointer, and
// disposed but not yet deleted.
bool libraryGone(const QPointer<BrowserLibraryController>& c) { return !c || c->isDisposed(); }

// Throws when the controller has gone instead of returning quietly, so the caller does not take a
// change that never happened for a success. The pointer and action are taken by value because they
// must last as long as the coroutine.
Task<void> mutateLibrary(QPointer<BrowserLibraryController> controller, BrowserLibraryController::Action action)
{
    if (libraryGone(controller))
        throw StateError(QStringLiteral("This browser account is no longer active."));
    auto work = controller->mutate(std::move(action));
    co_await std::move(work);
}

} // namespace

// Shows the menu and carries out the choice, finishing only when the dialog or action it started
// has finished. The container is held by reference across every wait and must outlive the task.
Task<void> showBrowserBookmarkMenu(QWidget* context, StateContainer& container, QPoint position, BrowserUrlOpener onOpen,
                                   BrowserBookmarkMenuArgs args)
{
    QPointer<QWidget> guard(context);
    QPointer<BrowserLibraryController> controller(&container.read(browserLibraryProvider));
    const std::shared_ptr<BrowserLibraryRepository> repository = controller->repository();
    auto& clipboardNotifier = container.read(browserBookmarkClipboardProvider);
    // clipboardNotifier is a plain reference that can go stale during a wait, so this guard has to
    // be tested before each later use of it.
    QPointer<NotifierBase> clipboardGuard(&clipboardNotifier);
    const std::optional<BrowserBookmarkClipboard> clipboard = clipboardNotifier.value();
    // A copy taken now: the menu's choices and the pages opened from a folder reflect the library
    // as it was when the menu opened.
    const std::optional<BrowserLibrarySnapshot> snapshot = currentSnapshot(*controller);
    // Pasting needs a clipboard entry from this same repository, so one cut in another account
    // does not count, and a bookmark that is still in the snapshot. Until a snapshot has loaded,
    // paste stays disabled.
    const bool canPaste = clipboard && repository && clipboard->repository == repository && snapshot
                          && snapshot->bookmark(clipboard->bookmarkId);
    const std::optional<BrowserBookmark>& bookmark = args.bookmark;
    const bool folder = bookmark && bookmark->isFolder();
    // Where pasted and added entries go: into the folder that was clicked, otherwise into the
    // parent the caller named.
    const std::optional<QString> target = folder ? std::optional<QString>(bookmark->id) : args.parentId;

    QList<AppPopupMenuOption> options;
    // The returned reference points into the list and is good only until the next add(), which may
    // move the entries; set any extra fields at once.
    auto add = [&options](const char* value, QString label, bool divider = false) -> AppPopupMenuOption& {
        AppPopupMenuOption o{QString::fromLatin1(value), std::move(label)};
        o.dividerBefore = divider;
        options << o;
        return options.last();
    };
    // A menu on empty space has no bookmark and starts with Paste, followed by the add and manager
    // entries.
    if (bookmark) {
        add("open", folder ? I(QStringLiteral("Open All in New Tabs")) : I(QStringLiteral("Open")));
        if (!folder)
            add("new", I(QStringLiteral("Open in New Tab")));
        add("edit", I(QStringLiteral("Edit…")), true);
        add("cut", I(QStringLiteral("Cut")), true);
        add("copy", QStringLiteral("Copy"));
    }
    // Stays in the menu even when there is nothing to paste, only greyed out.
    add("paste", QStringLiteral("Paste")).enabled = canPaste;
    if (bookmark)
        add("delete", I(QStringLiteral("Delete")), true).danger = true;
    add("add", I(QStringLiteral("Add Page…")), true);
    add("folder", I(QStringLiteral("Add Folder…")));
    add("manager", I(QStringLiteral("Open Bookmark Manager")), true);

    auto showing = showAppPopupMenu(context, options, position);
    const std::optional<QVariant> chosen = co_await std::move(showing);
    // Ends here when the menu was dismissed, and also when the window or the account went away
    // while it was open.
    if (!guard || !chosen || libraryGone(controller))
        co_return;
    const QString value = chosen->toString();
    StateContainer* c = &container;
    // Reads the url without a check, so it may be given only bookmarks that have one; both callers
    // test this first.
    auto openTab = [c](const BrowserBookmark& b) { c->read(openTabsProvider).openTab(createBrowserTab(b.title.unshownText(), *b.url), true); };

    if (value == QLatin1String("open") && bookmark && !folder) {
        if (onOpen)
            onOpen(*bookmark->url);
    } else if (value == QLatin1String("open") && folder) {
        std::vector<BrowserBookmark> pages;
        if (snapshot) {
            // The folders among the descendants carry no url and are passed over; an empty folder
            // therefore opens nothing.
            const QSet<QString> ids = snapshot->descendantsOf(bookmark->id);
            for (const BrowserBookmark& b : snapshot->bookmarks())
                if (ids.contains(b.id) && b.url)
                    pages.push_back(b);
        }
        // Ten pages open straight away; eleven ask first.
        if (pages.size() > 10) {
            auto asking = AppConfirmDialog::show(guard, I(QStringLiteral("Open")),
                                                 I(QStringLiteral("Open {count} tabs?"), {{QStringLiteral("count"), int(pages.size())}}));
            const auto answer = co_await std::move(asking);
            if (!answer || !answer->confirmed || !guard)
                co_return;
        }
        for (const BrowserBookmark& b : pages)
            openTab(b);
    } else if (value == QLatin1String("new") && bookmark && bookmark->url) {
        openTab(*bookmark);
    } else if (value == QLatin1String("edit") && bookmark) {
        // No parentId is passed, as the editor takes the parent from the bookmark itself.
        auto editing = editBrowserBookmark(guard, container, {.bookmark = bookmark, .folder = folder});
        co_await std::move(editing);
    } else if ((value == QLatin1String("cut") || value == QLatin1String("copy")) && bookmark) {
        // Stores the id rather than the content, so nothing in the library changes until the
        // paste, and a paste after a later edit works on the bookmark as it is then.
        if (repository && clipboardGuard)
            clipboardNotifier.set(BrowserBookmarkClipboard{repository, bookmark->id, value == QLatin1String("cut")});
    } else if (value == QLatin1String("paste") && canPaste) {
        const QString id = clipboard->bookmarkId;
        // Read from the clipboard as it was when the menu opened. After the paste the live
        // clipboard is compared with that same copy, so something newly cut or copied in the
        // meantime is not wiped.
        const bool cut = clipboard->cut;
        auto pasting = runBrowserLibraryAction(guard, [controller, id, cut, target]() -> Task<void> {
            auto work = mutateLibrary(controller, [id, cut, target](BrowserLibraryRepository& r) {
                return cut ? r.moveBookmark(id, target) : r.copyBookmark(id, target);
            });
            co_await std::move(work);
        });
        co_await std::move(pasting);
        // A cut is used up whether the move went through or not.
        if (cut && clipboardGuard && clipboardNotifier.value() == clipboard)
            clipboardNotifier.set(std::nullopt);
    } else if (value == QLatin1String("delete") && bookmark) {
        // Only a folder asks first, because its contents go with it; a single page is deleted
        // without a question.
        if (folder) {
            AppConfirmDialogOptions confirm;
            confirm.destructive = true;
            auto asking = AppConfirmDialog::show(
                guard, I(QStringLiteral("Delete")),
                I(QStringLiteral("Delete “{name}” and its bookmarks?"), {{QStringLiteral("name"), displayText(bookmark->title)}}), confirm);
            const auto answer = co_await std::move(asking);
            if (!answer || !answer->confirmed || !guard)
                co_return;
        }
        // Copied out so that the deletion carries its own id and does not lean on the menu's
        // arguments.
        const QString id = bookmark->id;
        auto deleting = runBrowserLibraryAction(guard, [controller, id]() -> Task<void> {
            auto work = mutateLibrary(controller, [id](BrowserLibraryRepository& r) { return r.deleteBookmark(id); });
            co_await std::move(work);
        });
        co_await std::move(deleting);
    } else if (value == QLatin1String("add")) {
        // If browserBookmarkUrl turns the current page's address down, the editor opens with an
        // empty address field but still with the page's title.
        const std::optional<QString> url = browserBookmarkUrl(args.currentUrl.value_or(QString()));
        auto editing = editBrowserBookmark(guard, container, {.parentId = target, .title = args.currentTitle, .url = url});
        co_await std::move(editing);
    } else if (value == QLatin1String("folder")) {
        auto editing = editBrowserBookmark(guard, container, {.folder = true, .parentId = target});
        co_await std::move(editing);
    } else if (value == QLatin1String("manager")) {
        auto showingLibrary = showBrowserLibrary(guard, container, onOpen);
        co_await std::move(showingLibrary);
    }
}

// Closes a dialog or other widget that was opened for one library controller once that controller
// is no longer the current one. Ordinary changes to the library also run the check, but they leave
// the same controller in place and so close nothing.
void closeWhenBrowserLibraryReplaced(QWidget* route, StateContainer& container, BrowserLibraryController* started)
{
    StateContainer* c = &container;
    QPointer<BrowserLibraryController> kept(started);
    QPointer<QWidget> target(route);
    auto check = [target, c, kept] {
        // Put off to the next turn of the event loop, so the notification under way finishes
        // before the provider is read again and the route closed. By then the widget may itself be
        // gone, hence the second look at target.
        QTimer::singleShot(0, target, [target, c, kept] {
            if (!target)
                return;
            // Compares the controllers by identity: deleted, disposed or replaced by another one
            // all mean that the dialog belongs to a library no longer in use.
            if (!kept || kept->isDisposed() || &c->read(browserLibraryProvider) != kept.data()) {
                if (auto* r = qobject_cast<AppDialogRoute*>(target.data()))
                    r->close();
                else
                    target->deleteLater();
            }
        });
    };
    // The watch is bound to the route, the widget it may close.
    container.watch(browserLibraryProvider, route, check);
}

} // namespace tallisk
