/*
 * Turns a location string into a stack of pages and keeps that stack in step as the location
 * changes. go() guards against re-entry and calls show(), which follows redirects, matches the
 * path to a chain of routes from parent to child, keeps the leading pages that still fit and
 * builds the rest. pushLocation() and push() can lay a page over the present ones, and pop()
 * uncovers the one below. pages_ runs from bottom to top and stack_ shows the last; a page that
 * leaves goes through retire(), which puts its deletion off.
 */
#include "app/router/app_router.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/shown_texts_language.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPropertyAnimation>
#include <QtCore/QUrlQuery>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QPointer<AppRouter> g_rootNavigator;

// Redirects that keep pointing on end here rather than looping for ever.
constexpr int kMaxRedirects = 8;

QStringList segmentsOf(const QString& path)
{
    return path.split(u'/', Qt::SkipEmptyParts);
}

// A base of "/" counts as empty, so "/" with a and b gives "/a/b" and not "//a/b"; nothing to join
// gives "/".
QString joinPath(const QString& base, const QStringList& segments)
{
    QString out = base == QLatin1String("/") ? QString() : base;
    for (const QString& s : segments)
        out += u'/' + s;
    return out.isEmpty() ? QStringLiteral("/") : out;
}

// Two routes share a page when they carry the same set key and the next one can update a page in
// place.
bool sharesPage(const RouteDef& shown, const RouteDef& next)
{
    return shown.pageKey && shown.pageKey == next.pageKey && next.update;
}

class ErrorIcon : public QWidget {
public:
    ErrorIcon() { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintAppGlyph(p, QRectF(rect()), AppGlyph::errorCircle, QColor(0xD3, 0x2F, 0x2F));
    }
};

} // namespace

AppRouter* rootNavigator()
{
    return g_rootNavigator.data();
}

void setRootNavigator(AppRouter* router)
{
    g_rootNavigator = router;
}

AppRouter::AppRouter(QList<RouteDef> routes, Redirect redirect, QObject* parent)
    : QObject(parent), routes_(std::move(routes)), redirect_(std::move(redirect)),
      stack_(new QStackedWidget)
{
    stack_->setObjectName(QStringLiteral("routerStack"));
    // Its pages, and the window around them, read in the interface language whenever it changes.
    followInterfaceLanguageInShownScreens();
}

// clearPages() only queues the deletions and lists the pages in retired_; the loop after it
// carries them out now.
AppRouter::~AppRouter()
{
    clearPages();
    // The pages read the container that owns this router, which goes right after it: a page
    // left for a later turn would run its timers and tasks into that freed container.
    for (const QPointer<QWidget>& page : std::as_const(retired_))
        delete page.data();
    // Until a view takes it in, the stack is the router's.
    if (stack_ && !stack_->parent())
        delete stack_.data();
    if (g_rootNavigator == this)
        g_rootNavigator = nullptr;
}

void AppRouter::retire(QWidget* page)
{
    page->hide();
    // Later, as the page may be the one whose event started this; the destructor takes the rest.
    page->deleteLater();
    // Pages the event loop has deleted by now drop out, so the list does not grow with each
    // navigation.
    retired_.removeIf([](const QPointer<QWidget>& p) { return p.isNull(); });
    retired_ << page;
}

QWidget* AppRouter::view() const
{
    return stack_.data();
}

QWidget* AppRouter::currentPage() const
{
    if (error_)
        return errorPage_.data();
    return pages_.isEmpty() ? nullptr : pages_.last().widget.data();
}

std::optional<QString> AppRouter::currentName() const
{
    if (error_ || pages_.isEmpty())
        return std::nullopt;
    return pages_.last().state.name;
}

// Makes the path start with a slash and takes one trailing slash off: "items/?a=1" becomes
// "/items" with a = 1, and an empty location becomes "/".
std::pair<QString, QMap<QString, QString>> AppRouter::splitLocation(const QString& location)
{
    const qsizetype q = location.indexOf(u'?');
    QString path = q < 0 ? location : location.left(q);
    QMap<QString, QString> query;
    if (q >= 0) {
        const QUrlQuery parsed(location.mid(q + 1));
        // A key given twice keeps its last value.
        for (const auto& [key, value] : parsed.queryItems(QUrl::FullyDecoded))
            query.insert(key, value);
    }
    if (path.isEmpty() || !path.startsWith(u'/'))
        path.prepend(u'/');
    if (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return {path, query};
}

void AppRouter::go(const QString& location)
{
    // A page that navigates while it is being built (or from inside a redirect) goes next turn.
    if (navigating_) {
        // The call is tied to this object, so it lapses if the router is deleted first.
        QMetaObject::invokeMethod(this, [this, location] { go(location); }, Qt::QueuedConnection);
        return;
    }
    navigating_ = true;
    try {
        show(location, 0);
    } catch (...) {
        // Left set, the flag would make each later go() queue itself again without end.
        navigating_ = false;
        throw;
    }
    navigating_ = false;
}

// Builds just the last route of the match and lays it over the present pages; the parents in the
// chain are not built. What needs more than that goes through go(): a redirect, an unmatched path,
// a route without a builder, an error page or an empty stack.
void AppRouter::pushLocation(const QString& location)
{
    const auto [path, query] = splitLocation(location);
    const std::optional<QString> target = redirect_ ? redirect_(path) : std::nullopt;
    const std::optional<Match> m = match(path);
    if (navigating_ || (target && splitLocation(*target).first != path) || !m || m->chain.last()->redirect || !m->chain.last()->build
        || errorPage_ || pages_.isEmpty()) {
        go(location);
        return;
    }
    RoutePage page;
    page.route = m->chain.last();
    page.kind = page.route->kind;
    page.state.path = m->chainPaths.last();
    page.state.name = page.route->name;
    page.state.location = location;
    page.state.query = query;
    page.state.params = m->params;
    navigating_ = true;
    try {
        page.widget = page.route->build(page.state);
    } catch (...) {
        navigating_ = false;
        throw;
    }
    navigating_ = false;
    stack_->addWidget(page.widget);
    pages_.append(page);
    stack_->setCurrentWidget(page.widget);
    animateIn(page.widget, page.kind);
    location_ = location;
    Q_EMIT locationChanged(location_);
}

// Asks the redirect rule again for the same location; show() keeps the pages that still fit.
void AppRouter::refresh()
{
    go(location_.isEmpty() ? QStringLiteral("/") : location_);
}

void AppRouter::pop()
{
    if (!canPop())
        return;
    RoutePage top = pages_.takeLast();
    if (top.widget)
        retire(top.widget);
    if (pages_.last().widget) {
        stack_->setCurrentWidget(pages_.last().widget);
        // Going back plays the way in of the page that left, in reverse.
        animateIn(pages_.last().widget, top.kind);
    }
    location_ = pages_.last().state.path;
    Q_EMIT locationChanged(location_);
}

// Adds a page that has no route. location_ stays as it is and locationChanged is not sent; the
// next show() that reaches its page list drops the page, as a null route equals no entry of the
// chain.
void AppRouter::push(QWidget* page, PageKind kind)
{
    RoutePage top;
    top.kind = kind;
    if (!pages_.isEmpty())
        top.state = pages_.last().state;
    top.widget = page;
    stack_->addWidget(page);
    pages_.append(top);
    stack_->setCurrentWidget(page);
    animateIn(page, kind);
}

void AppRouter::replaceTop(QWidget* page)
{
    PageKind kind = PageKind::standard;
    // Only a page without a route is replaced; over a routed page this is a plain push().
    if (!pages_.isEmpty() && !pages_.last().route) {
        RoutePage old = pages_.takeLast();
        kind = old.kind;
        if (old.widget)
            retire(old.widget);
    }
    push(page, kind);
}

// Finds the first route, in list order, whose pattern covers all the segments, going down into the
// children when it covers only the leading ones. With "/a" and its child ":id", "/a/7" gives both
// routes, the paths "/a" and "/a/7", and id = 7. A ":id" listed before a literal sibling therefore
// takes that sibling's own path too.
bool AppRouter::matchIn(const QList<RouteDef>& routes, const QString& base, const QStringList& segments, Match& m) const
{
    for (const RouteDef& route : routes) {
        // A child pattern with a leading slash stands on its own; others are joined to the
        // parent's full pattern, so each level compares from the first segment again.
        const QString full = route.pattern.startsWith(u'/') ? route.pattern : joinPath(base, segmentsOf(route.pattern));
        const QStringList own = segmentsOf(full);
        if (own.size() > segments.size())
            continue;
        QMap<QString, QString> params;
        bool ok = true;
        for (qsizetype i = 0; i < own.size() && ok; ++i) {
            if (own[i].startsWith(u':'))
                params.insert(own[i].mid(1), segments[i]);
            else
                ok = own[i] == segments[i];
        }
        if (!ok)
            continue;
        const QString matched = joinPath(QStringLiteral("/"), segments.mid(0, own.size()));
        if (own.size() == segments.size()) {
            // These are pointers into routes_, and pages_ goes on holding them, so that list must
            // not change while pages exist.
            m.chain.append(&route);
            m.chainPaths.append(matched);
            m.params.insert(params);
            return true;
        }
        // A prefix without a fitting child is given up, and the search goes on with the next
        // route.
        Match child;
        if (matchIn(route.children, full, segments, child)) {
            m.chain.append(&route);
            m.chainPaths.append(matched);
            m.chain.append(child.chain);
            m.chainPaths.append(child.chainPaths);
            m.params.insert(params);
            m.params.insert(child.params);
            return true;
        }
    }
    return false;
}

std::optional<AppRouter::Match> AppRouter::match(const QString& path) const
{
    Match m;
    if (!matchIn(routes_, QStringLiteral("/"), segmentsOf(path), m))
        return std::nullopt;
    return m;
}

// Follows up to kMaxRedirects redirects, with the rule's and the routes' own counted together in
// depth; at the limit it takes the location as it stands.
void AppRouter::show(const QString& location, int depth)
{
    const auto [path, query] = splitLocation(location);
    if (depth < kMaxRedirects && redirect_) {
        const std::optional<QString> target = redirect_(path);
        // A target with the same path means the location is already right, even if the query
        // differs.
        if (target && splitLocation(*target).first != path) {
            show(*target, depth + 1);
            return;
        }
    }
    const std::optional<Match> m = match(path);
    if (!m) {
        // This comes first, as it also retires errorPage_, which is replaced below.
        clearPages();
        error_ = QStringLiteral("no routes for location: %1").arg(location);
        errorPage_ = errorScreen(*error_);
        stack_->addWidget(errorPage_);
        stack_->setCurrentWidget(errorPage_);
        location_ = location;
        Q_EMIT locationChanged(location_);
        return;
    }
    const RouteDef* last = m->chain.last();
    if (last->redirect && depth < kMaxRedirects) {
        show(*last->redirect, depth + 1);
        return;
    }

    QList<RoutePage> next;
    for (qsizetype i = 0; i < m->chain.size(); ++i) {
        RoutePage page;
        page.route = m->chain[i];
        page.kind = page.route->kind;
        page.state.path = m->chainPaths[i];
        page.state.name = page.route->name;
        // Only the last page holds the query in its location, so going from "/a/7?t=1" to
        // "/a/7?t=2" keeps "/a" and touches just the last page.
        page.state.location = i + 1 == m->chain.size() ? location : m->chainPaths[i];
        page.state.query = query;
        page.state.params = m->params;
        next.append(page);
    }

    // Pages that stay the same (route, path and query) are kept, so going from a child back
    // to its parent or staying put does not rebuild them.
    qsizetype keep = 0;
    while (keep < next.size() && keep < pages_.size() && pages_[keep].route == next[keep].route
           && pages_[keep].state.location == next[keep].state.location && pages_[keep].widget)
        ++keep;
    // A page that the next route shares stays when it takes the new state.
    if (keep < next.size() && keep < pages_.size() && pages_[keep].widget && pages_[keep].route && sharesPage(*pages_[keep].route, *next[keep].route)
        && next[keep].route->update(pages_[keep].widget, next[keep].state)) {
        // The new route and state are recorded with the old widget, so the next navigation
        // compares against them. Pages above this one are still retired and built anew.
        next[keep].widget = pages_[keep].widget;
        pages_[keep] = next[keep];
        ++keep;
    }
    while (pages_.size() > keep) {
        RoutePage old = pages_.takeLast();
        if (old.widget)
            retire(old.widget);
    }
    if (errorPage_)
        retire(errorPage_);
    error_.reset();
    for (qsizetype i = keep; i < next.size(); ++i) {
        RoutePage page = next[i];
        // A route without a builder gets a blank page, so that pages_ keeps one entry for each
        // route of the chain.
        QWidget* w = page.route->build ? page.route->build(page.state) : new QWidget;
        page.widget = w;
        stack_->addWidget(w);
        pages_.append(page);
    }
    if (!pages_.isEmpty() && pages_.last().widget) {
        stack_->setCurrentWidget(pages_.last().widget);
        // The first page is simply there, as the window opens with it.
        if (keep < next.size() && !location_.isEmpty())
            animateIn(pages_.last().widget, pages_.last().kind);
    }
    // Going to the same location with nothing built is silent.
    const bool changed = location_ != location;
    location_ = location;
    if (changed || keep < next.size())
        Q_EMIT locationChanged(location_);
}

void AppRouter::clearPages()
{
    for (RoutePage& page : pages_) {
        if (page.widget)
            retire(page.widget);
    }
    pages_.clear();
    if (errorPage_)
        retire(errorPage_);
}

int AppRouter::transitionMs(PageKind kind)
{
    // A desktop window's pages fade in; the full-screen dialog comes in the same way.
    return kind == PageKind::noTransition ? 0 : 300;
}

QVariantAnimation* AppRouter::transition() const
{
    return transition_.data();
}

void AppRouter::finishTransition()
{
    if (transition_) {
        // Jumping to the end makes finished fire, which takes the effect off; stopping midway
        // would leave the page half faded.
        transition_->setCurrentTime(transition_->duration());
        transition_->stop();
        delete transition_.data();
    }
}

void AppRouter::animateIn(QWidget* page, PageKind kind)
{
    finishTransition();
    const int ms = transitionMs(kind);
    // setGraphicsEffect() would delete an effect the page already has, so such a page comes in
    // without a fade.
    if (ms <= 0 || page->graphicsEffect())
        return;
    auto* effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0);
    page->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", page);
    fade->setDuration(ms);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    // The effect goes when the page is in: it would render every later paint off-screen.
    QPointer<QWidget> target(page);
    connect(fade, &QAbstractAnimation::finished, page, [target, effect] {
        // Only this fade's own effect is removed; the page may have got another since.
        if (target && target->graphicsEffect() == effect)
            target->setGraphicsEffect(nullptr);
    });
    transition_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

QWidget* AppRouter::errorScreen(const QString& error)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("routingErrorPage"));
    auto* column = new QVBoxLayout(page);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(12);
    column->addWidget(new ErrorIcon, 0, Qt::AlignHCenter);
    auto* title = plainLabel(I(QStringLiteral("Routing error")));
    QFont f = title->font();
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* text = plainLabel(error.isEmpty() ? I(QStringLiteral("Unknown")) : error); // it quotes the location
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setWordWrap(true);
    // Wide enough that a location stays on one line; a long error still wraps.
    text->setMinimumWidth(360);
    text->setMaximumWidth(560);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text, 0, Qt::AlignHCenter);
    auto* back = new AppActionButton(I(QStringLiteral("Back to home")), AppActionKind::primary);
    // The button sits on the page that this call retires, so the page has to outlast the click;
    // retire() defers its deletion.
    back->onPressed([this] { go(QStringLiteral("/")); });
    column->addWidget(back, 0, Qt::AlignHCenter);
    return page;
}

} // namespace tallisk
