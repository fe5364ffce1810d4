#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <initializer_list>
#include <vector>

namespace tallisk::localbackend {

// What a path pattern took from a path: its ":name" segments in order and what "*" covered.
struct RouteMatch {
    QStringList params;
    QString rest;
};

// Segment by segment: a literal matches itself, ":name" any one segment, and a final "*" the
// one or more segments left (empty ones too).
bool matchPattern(const QString& pattern, const QString& path, RouteMatch& match);

// Rows of (method, path pattern, handler), tried in order; the method "*" fits any.
template <typename Handler>
class RouteTable {
public:
    struct Route {
        QString method;
        QString pattern;
        Handler handler;
    };

    RouteTable(std::initializer_list<Route> routes) : routes_(routes) {}

    const Handler* find(const QString& method, const QString& path, RouteMatch* match = nullptr) const
    {
        for (const Route& r : routes_) {
            if (r.method != QLatin1String("*") && r.method != method)
                continue;
            RouteMatch m;
            if (!matchPattern(r.pattern, path, m))
                continue;
            if (match)
                *match = std::move(m);
            return &r.handler;
        }
        return nullptr;
    }

private:
    std::vector<Route> routes_;
};

} // namespace tallisk::localbackend
