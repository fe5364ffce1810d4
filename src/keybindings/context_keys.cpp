/*
 * Answers lookups of context keys and tracks who published the scoped ones. Predicates reach only
 * the scoped map through getContextKeyValue, while valueOf also knows the application's own facts.
 * The scoped notifier keeps values and owners side by side and signals only when a published value
 * changes.
 */
#include "keybindings/context_keys.h"

namespace tallisk {

namespace {
// Builds the value in place, so the Json itself becomes the content of the optional.
std::optional<Json> some(Json v) { return std::optional<Json>(std::in_place, std::move(v)); }
} // namespace

std::optional<Json> AppContextKeys::getContextKeyValue(const QString& name) const
{
    auto it = scoped.find(name);
    if (it == scoped.end())
        return std::nullopt;
    return some(it->second);
}

std::optional<Json> AppContextKeys::valueOf(const QString& name) const
{
    if (name == QLatin1String("isSignedIn"))
        return some(Json(isSignedIn));
    if (name == QLatin1String("hasActiveSession"))
        return some(Json(hasActiveSession));
    if (name == QLatin1String("codingWorkspaceOpen"))
        return some(Json(codingWorkspaceOpen));
    if (name == QLatin1String("explorerVisible"))
        return some(Json(explorerVisible));
    if (name == QLatin1String("chatVisible"))
        return some(Json(chatVisible));
    if (name == QLatin1String("breadcrumbsEnabled"))
        return some(Json(breadcrumbsEnabled));
    if (name == QLatin1String("menuBarVisible"))
        return some(Json(menuBarVisible));
    if (name == QLatin1String("isUpdateBusy"))
        return some(Json(isUpdateBusy));
    if (name == QLatin1String("availableUpdateVersion")) {
        // An unset version ends the lookup here; a scoped key of the same name is not consulted.
        if (!availableUpdateVersion)
            return std::nullopt;
        return some(Json(availableUpdateVersion->toStdString()));
    }
    return getContextKeyValue(name);
}

QString AppContextKeys::debugText() const
{
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    QStringList scopedParts;
    for (const auto& [k, v] : scoped)
        scopedParts << k + QLatin1Char(':') + toJsonText(v);
    // The values go in through one arg call, so a "%1" inside a scoped value is not taken for a
    // placeholder.
    return QStringLiteral("AppContextKeys(signedIn: %1, session: %2, coding: %3, explorer: %4, chat: %5, "
                          "breadcrumbs: %6, update: %7, updateBusy: %8, scoped: {%9})")
        .arg(b(isSignedIn), b(hasActiveSession), b(codingWorkspaceOpen), b(explorerVisible), b(chatVisible),
             b(breadcrumbsEnabled), availableUpdateVersion.value_or(QStringLiteral("null")), b(isUpdateBusy),
             scopedParts.join(QStringLiteral(", ")));
}

// A field added to the struct must be added here too, or two values that differ only in it compare
// equal.
bool AppContextKeys::operator==(const AppContextKeys& o) const
{
    return isSignedIn == o.isSignedIn && hasActiveSession == o.hasActiveSession
        && codingWorkspaceOpen == o.codingWorkspaceOpen && explorerVisible == o.explorerVisible
        && chatVisible == o.chatVisible && breadcrumbsEnabled == o.breadcrumbsEnabled
        && menuBarVisible == o.menuBarVisible && isUpdateBusy == o.isUpdateBusy
        && availableUpdateVersion == o.availableUpdateVersion && scoped == o.scoped;
}

bool AppRawContextKey::getValue(const AppContextKeysView& keys) const
{
    auto v = keys.getContextKeyValue(name);
    // Nothing is converted: the number 1 or the text "true" gives the default.
    if (!v || !v->is_boolean())
        return defaultValue;
    return v->get<bool>();
}

void AppScopedContextKeysNotifier::set(const void* owner, const QString& key, const Json& value)
{
    // Ownership moves before the equality check, so a second owner that sets the same value takes
    // the key over without a signal.
    owners.insert(key, owner);
    auto it = published.find(key);
    if (it != published.end() && it->second == value)
        return;
    // Stored before the signal, so listeners that call value() read the new state.
    published[key] = value;
    Q_EMIT changed();
}

void AppScopedContextKeysNotifier::reset(const void* owner, const QString& key)
{
    auto o = owners.constFind(key);
    // A late reset from a former owner ends here and leaves the current owner's value published.
    if (o == owners.constEnd() || o.value() != owner)
        return;
    owners.remove(key);
    if (published.erase(key) > 0)
        Q_EMIT changed();
}

} // namespace tallisk
