/*
 * Supplies the values that permission checks work with: rule layers, platform names, working
 * folders, changed copies of a context, session rules and the texts of a denial. WorkingDirSet
 * turns its roots into canonical forms once, when it is built, and compares later paths with
 * those. A context is changed by copying: agentWorkerContext fills in a Changes value and copyWith
 * lays it over the original, which stays as it was. SessionRulesController is the part with
 * changing state; its rules grow through apply, which signals after a real addition.
 */
#include "utils/permissions/permission_context.h"

#include "utils/files/fs_paths.h"

namespace tallisk {

namespace {

// Shared by the three reject messages below, so a change of wording here reaches all of them. It
// is built on first use and lives until the program ends, which keeps the returned reference
// valid.
const QString& workAroundText()
{
    static const QString text = QStringLiteral(
        "IMPORTANT: You *may* attempt to accomplish this action using other tools that might naturally be used to "
        "accomplish this goal, e.g. using head instead of cat. But you *should not* attempt to work around this denial "
        "in malicious ways, e.g. do not use your ability to run tests to execute non-test actions. You should only try "
        "to work around this restriction in reasonable ways that do not attempt to bypass the intent behind this "
        "denial. If you believe this capability is essential to complete the user's request, STOP and explain to the "
        "user what you were trying to do and why you need this permission. Let the user decide how to proceed.");
    return text;
}

} // namespace

// Runs from the session's own rules down to the bundled ones, and callers receive the layers in
// this order. A new layer has to be added here and in permissionRuleLayerName.
const std::vector<PermissionRuleLayer>& allPermissionRuleLayers()
{
    static const std::vector<PermissionRuleLayer> layers{PermissionRuleLayer::session, PermissionRuleLayer::project,
                                                         PermissionRuleLayer::user,    PermissionRuleLayer::policy,
                                                         PermissionRuleLayer::platform, PermissionRuleLayer::bundled};
    return layers;
}

QString permissionRuleLayerName(PermissionRuleLayer layer)
{
    switch (layer) {
    case PermissionRuleLayer::session: return QStringLiteral("session");
    case PermissionRuleLayer::project: return QStringLiteral("project");
    case PermissionRuleLayer::user: return QStringLiteral("user");
    case PermissionRuleLayer::policy: return QStringLiteral("policy");
    case PermissionRuleLayer::platform: return QStringLiteral("platform");
    case PermissionRuleLayer::bundled: return QStringLiteral("bundled");
    }
    // Reached only with a value that is none of the enumerators; the result is then a null string.
    return {};
}

HostPlatform detectHostPlatform()
{
#if defined(Q_OS_ANDROID)
    return HostPlatform::android;
#elif defined(Q_OS_IOS)
    return HostPlatform::iOS;
#elif defined(Q_OS_MACOS)
    return HostPlatform::macOS;
#elif defined(Q_OS_WIN)
    return HostPlatform::windows;
#else
    // Any system not named above, such as a BSD, counts as linux.
    return HostPlatform::linux;
#endif
}

bool isDesktopPlatform(HostPlatform platform)
{
    return platform == HostPlatform::macOS || platform == HostPlatform::linux || platform == HostPlatform::windows;
}

QString hostPlatformText(HostPlatform platform)
{
    // The enumerator's number is the index, so the names must stand in the order in which the enum
    // declares them, without gaps. A value added to the enum alone would read past the end.
    static const char* names[] = {"android", "iOS", "linux", "macOS", "windows"};
    return QStringLiteral("HostPlatform.") + QLatin1String(names[static_cast<int>(platform)]);
}

QString riskLevelText(RiskLevel level)
{
    // Indexed by number like the platform names, so low has to be 0, medium 1 and high 2.
    static const char* names[] = {"low", "medium", "high"};
    return QStringLiteral("RiskLevel.") + QLatin1String(names[static_cast<int>(level)]);
}

WorkingDirSet::WorkingDirSet(QStringList roots, PathStyle style) : roots_(std::move(roots)), style_(style)
{
    // One root can have several canonical forms, and two roots can share one, so each form is kept
    // once. roots_ still holds the roots as they were given.
    for (const QString& root : roots_)
        for (const QString& form : FsPaths::canonForms(root, style_))
            if (!canonicalRoots_.contains(form))
                canonicalRoots_ << form;
}

bool WorkingDirSet::contains(const QString& path) const
{
    // An empty path is inside nothing, and is answered before canonForms could make a path of it.
    if (path.isEmpty())
        return false;
    return containsForms(FsPaths::canonForms(path, style_));
}

// Every form must lie in some root, though not all in the same one. With root /repo, the forms
// /repo/link and /etc/x give false, because the second leads outside.
bool WorkingDirSet::containsForms(const QStringList& forms) const
{
    for (const QString& form : forms) {
        bool inside = false;
        for (const QString& root : canonicalRoots_) {
            // The added slash keeps /repository from counting as inside /repo. A root that already
            // ends in one, such as "/", is used as it is, since "//" would match no ordinary path.
            if (form == root || form.startsWith(root.endsWith(u'/') ? root : root + u'/')) {
                inside = true;
                break;
            }
        }
        if (!inside)
            return false;
    }
    // Without forms the loop has checked nothing, so the answer is no.
    return !forms.isEmpty();
}

QStringList conversationWorkingDirectories(const QString& appDataRoot, const std::optional<QString>& userId,
                                           const QString& projectRoot, const QStringList& additionalDirectories,
                                           const QStringList& sessionDirectories, PathStyle style)
{
    QStringList out;
    // Without a user or a data root this folder is left out, instead of naming one that belongs to
    // nobody. With /qv and user u it is /qv/user_u/projects.
    if (userId && !userId->isEmpty() && !appDataRoot.isEmpty())
        out << joinPath(joinPath(appDataRoot, QStringLiteral("user_") + *userId, style), QStringLiteral("projects"), style);
    if (!projectRoot.isEmpty())
        out << projectRoot;
    // Duplicates are kept here; WorkingDirSet drops equal forms when it is built from such a list.
    out << additionalDirectories << sessionDirectories;
    return out;
}

std::optional<QString> projectScratchpadDirectory(const QString& appDataRoot, const std::optional<QString>& userId,
                                                  const QString& projectId, PathStyle style)
{
    // Each part is required. Joining with one missing would name a different folder, for example
    // one not tied to a single project.
    if (!userId || userId->isEmpty() || appDataRoot.isEmpty() || projectId.isEmpty())
        return std::nullopt;
    // With data root /qv, user u and project p the result is /qv/user_u/projects/p/scratchpad.
    QString p = joinPath(appDataRoot, QStringLiteral("user_") + *userId, style);
    for (const char* name : {"projects", "", "scratchpad"})
        p = joinPath(p, *name ? QString::fromLatin1(name) : projectId, style);
    return p;
}

QvPermissionContext agentWorkerContext(const QvPermissionContext& context, const QSet<QString>& alwaysAllow, bool avoidPrompts)
{
    QvPermissionContext::Changes c;
    // Auto mode switches the flag on, plan mode hands on what the parent had, and other modes
    // clear it, so a leftover flag doesn't reach the worker. The mode itself is not changed.
    if (context.mode == PermissionMode::autoMode)
        c.autoModeActive = true;
    else if (context.mode == PermissionMode::plan)
        c.autoModeActive = context.autoModeActive;
    else
        c.autoModeActive = false;
    // A worker can lose the right to prompt here but not regain it: if the parent avoids prompts,
    // passing false changes nothing.
    c.shouldAvoidPermissionPrompts = context.shouldAvoidPermissionPrompts || avoidPrompts;
    // A union, so the worker keeps the parent's tools and gains the new ones.
    c.alwaysAllowTools = context.alwaysAllowTools + alwaysAllow;
    return context.copyWith(c);
}

QvPermissionContext QvPermissionContext::copyWith(const Changes& c) const
{
    // Starts from a full copy, so a field left unset in the changes keeps its value. An explicit
    // false counts as set and does overwrite.
    QvPermissionContext out = *this;
    if (c.alwaysAllowTools)
        out.alwaysAllowTools = *c.alwaysAllowTools;
    if (c.autoModeActive)
        out.autoModeActive = *c.autoModeActive;
    if (c.isBypassPermissionsModeAvailable)
        out.isBypassPermissionsModeAvailable = *c.isBypassPermissionsModeAvailable;
    if (c.mode)
        out.mode = *c.mode;
    if (c.rules)
        out.rules = *c.rules;
    if (c.shouldAvoidPermissionPrompts)
        out.shouldAvoidPermissionPrompts = *c.shouldAvoidPermissionPrompts;
    if (c.strippedDangerousRules)
        out.strippedDangerousRules = *c.strippedDangerousRules;
    return out;
}

SessionRulesController::SessionRulesController(QObject* parent) : QObject(parent) {}

bool SessionRulesController::apply(const AddRulesUpdate& update)
{
    // Updates meant for another destination are turned down with false and leave the rules
    // untouched.
    if (!std::holds_alternative<SessionSource>(update.destination))
        return false;
    // Picks the list once, as a pointer to member, so one loop serves all three behaviors. An
    // unknown behavior gives null and is refused below.
    std::vector<PermissionRule> PermissionRuleSet::*list = update.behavior == "allow" ? &PermissionRuleSet::allow
        : update.behavior == "deny"                                                    ? &PermissionRuleSet::deny
        : update.behavior == "ask"                                                     ? &PermissionRuleSet::ask
                                                                                       : nullptr;
    if (!list)
        return false;
    // The additions are collected in a copy, so listeners get one signal for the whole update and
    // rules_ is not left half changed if something throws.
    PermissionRuleSet next = rules_;
    bool added = false;
    for (const PermissionRule& rule : update.rules) {
        // Rules are compared by normalized identity, not by their text. Since next grows during
        // the loop, a rule repeated within one update is also added just once.
        const std::string identity = normalizeRuleIdentity(rule);
        bool present = false;
        for (const PermissionRule& existing : next.*list)
            present = present || normalizeRuleIdentity(existing) == identity;
        if (present)
            continue;
        (next.*list).push_back(rule);
        added = true;
    }
    // False here means that every rule was already present, or that none was given; no signal is
    // sent.
    if (!added)
        return false;
    // Stored before the signal, so a listener that reads the rules back sees the new ones.
    rules_ = std::move(next);
    // Last statement: a listener may dispose of this controller.
    Q_EMIT changed();
    return true;
}

QString autoRejectMessage(const QString& toolName)
{
    return QStringLiteral("Permission to use ") + toolName + QStringLiteral(" has been denied. ") + workAroundText();
}

QString dontAskRejectMessage(const QString& toolName)
{
    return QStringLiteral("Permission to use ") + toolName
        + QStringLiteral(" has been denied because the app is running in don't ask mode. ") + workAroundText();
}

QString autoModeRejectMessage(const QString& reason)
{
    // A full stop follows the reason directly, so the reason should come without its own.
    return QStringLiteral("Permission for this action has been denied. Reason: ") + reason
        + QStringLiteral(". If you have other tasks that don't depend on this action, continue working on those. ")
        + workAroundText() + QStringLiteral(" To allow this type of action in the future, the user can add a permission rule in the app settings.");
}

} // namespace tallisk
