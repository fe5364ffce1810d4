#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

class QStackedWidget;
class QVariantAnimation;
class QWidget;

namespace tallisk {

// What a page builder is given: the location and what its patterns captured.
struct RouteState {
    QString location;               // path and query, as navigated to
    QString path;                   // without the query
    std::optional<QString> name;    // the route's name, when it has one
    QMap<QString, QString> params;  // ":id" parts of the patterns
    QMap<QString, QString> query;
    QString queryValue(const QString& key) const { return query.value(key); }
};

// How a page enters: chat pages swap without animation, settings opens as a full-screen dialog.
enum class PageKind { standard, noTransition, fullscreenDialog };

using PageBuilder = std::function<QWidget*(const RouteState&)>;
// Hands a kept page the state of the route that now shows it; false when the page cannot take
// it, and the route builds a page of its own.
using PageUpdater = std::function<bool(QWidget* page, const RouteState&)>;

struct RouteDef {
    QString pattern; // a child's pattern is relative to its parent's
    std::optional<QString> name{};
    PageBuilder build{};
    std::optional<QString> redirect{}; // a route that only sends on
    PageKind kind = PageKind::standard;
    QList<RouteDef> children{};
    // Routes with the same key show one page: moving between them keeps it and calls update.
    std::optional<QString> pageKey{};
    PageUpdater update{};
};

// One page of the stack: the route it shows and the state it was built for.
struct RoutePage {
    const RouteDef* route = nullptr;
    RouteState state;
    PageKind kind = PageKind::standard;
    QPointer<QWidget> widget;
};

// The application's router: maps a location to the chain of routes that match it (parent
// first; each child's page stacked over its parent's), runs the redirect rule before every
// navigation and on refresh, and shows the top page. A location that matches nothing shows the
// error screen.
class AppRouter : public QObject {
    Q_OBJECT
public:
    // The redirect rule: the location to go to instead, or none to stay. It sees the path.
    using Redirect = std::function<std::optional<QString>(const QString& path)>;

    AppRouter(QList<RouteDef> routes, Redirect redirect, QObject* parent = nullptr);
    ~AppRouter() override;

    // The stack's widget; the router owns it until the caller parents it.
    QWidget* view() const;

    void go(const QString& location);
    // The page of location over the current stack, so that its back returns to the page it was
    // opened from; a location that redirects or matches nothing is gone to instead.
    void pushLocation(const QString& location);
    // Runs the redirect rule again for the current location.
    void refresh();
    bool canPop() const { return pages_.size() > 1; }
    void pop();
    // A page without a route of its own, over the current one; it goes with pop() or with the
    // next navigation, and the location stays that of the page below.
    void push(QWidget* page, PageKind kind = PageKind::standard);
    // The top pushed page leaves for page at once (a saved editor becomes its detail page).
    void replaceTop(QWidget* page);

    const QString& location() const { return location_; }
    const QList<RoutePage>& pages() const { return pages_; }
    QWidget* currentPage() const;
    std::optional<QString> currentName() const;
    // Set when the location matched no route.
    const std::optional<QString>& error() const { return error_; }

    // How long a page of that kind takes to come in (or back, when the one above it goes).
    static int transitionMs(PageKind kind);
    // The page transition under way, or none.
    QVariantAnimation* transition() const;

    // Splits "/a/b?x=1" into its path and query.
    static std::pair<QString, QMap<QString, QString>> splitLocation(const QString& location);

Q_SIGNALS:
    void locationChanged(const QString& location);

private:
    struct Match {
        QList<const RouteDef*> chain;
        QList<QString> chainPaths; // the full path of every link of the chain
        QMap<QString, QString> params;
    };
    std::optional<Match> match(const QString& path) const;
    bool matchIn(const QList<RouteDef>& routes, const QString& base, const QStringList& segments, Match& m) const;
    void show(const QString& location, int depth);
    void clearPages();
    // Hides a page that left and deletes it a turn later.
    void retire(QWidget* page);
    QWidget* errorScreen(const QString& error);
    void animateIn(QWidget* page, PageKind kind);
    void finishTransition();

    QList<RouteDef> routes_;
    Redirect redirect_;
    QPointer<QStackedWidget> stack_;
    QList<RoutePage> pages_;
    QPointer<QWidget> errorPage_;
    QList<QPointer<QWidget>> retired_;
    QPointer<QVariantAnimation> transition_;
    QString location_;
    std::optional<QString> error_;
    bool navigating_ = false;
};

// The root navigator: the router of the current state container. Menus, dialogs and
// notifications outside the view tree reach the window's pages through it.
AppRouter* rootNavigator();
void setRootNavigator(AppRouter* router);

} // namespace tallisk
