#pragma once

// What one permission decision needs: the layers, the working directories with canonical
// containment, the mode and the auto-mode counters; and the texts a refused call sends back.

#include "types/permission_mode.h"
#include "utils/files/judged_write.h"
#include "utils/files/path_style.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_decision.h"
#include "utils/permissions/permission_rule.h"
#include "utils/permissions/permission_update.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

enum class PermissionRuleLayer { session, project, user, policy, platform, bundled };
const std::vector<PermissionRuleLayer>& allPermissionRuleLayers();
// "session", "project", …: the names the engine uses.
QString permissionRuleLayerName(PermissionRuleLayer layer);

bool isDesktopPlatform(HostPlatform platform);
QString hostPlatformText(HostPlatform platform); // "HostPlatform.windows"

enum class RiskLevel { low, medium, high };
QString riskLevelText(RiskLevel level); // "RiskLevel.high"

struct PermissionExplanation {
    RiskLevel riskLevel = RiskLevel::low;
    QString message;
    std::optional<QString> suggestionText;
    std::vector<PermissionUpdate> suggestions;
    // message and suggestionText as a card draws them, in the language of the screen at the time:
    // the request may wait on it while the user changes the language.
    std::optional<ShownText> shownMessage;
    std::optional<ShownText> shownSuggestion;
    bool operator==(const PermissionExplanation&) const = default;
};

struct PermissionOutcome {
    PermissionDecision decision;
    QString logReason;
    // Neither bypassPermissions nor an allow rule may turn this ask into an allow.
    bool bypassImmune = false;
    // Only a human answer allows it; a hook's or a headless allow does not count.
    bool requiresHumanApproval = false;
    bool classifierApprovable = true;
    std::optional<PermissionExplanation> explanation;
    // For a call that changes a file: the file it was judged to land in. The change is made
    // there or nowhere.
    std::optional<JudgedWrite> judgedWrite;
    // For a write through a link: the file it lands in, as the card names it and offers its folder.
    std::optional<QString> landsThroughLink;
};

// Directories compared by their canonical forms: a path is inside only when every form of it
// (the link-resolved one included) is inside some root.
class WorkingDirSet {
public:
    explicit WorkingDirSet(QStringList roots = {}, PathStyle style = hostPathStyle());
    const QStringList& roots() const { return roots_; }
    const QStringList& canonicalRoots() const { return canonicalRoots_; }
    bool contains(const QString& path) const;
    // The same for a path already given as its canonical forms (FsPaths::canonForms).
    bool containsForms(const QStringList& forms) const;
    PathStyle style() const { return style_; }

private:
    QStringList roots_;
    QStringList canonicalRoots_;
    PathStyle style_;
};

// The directories a conversation may read and (in acceptEdits) write in: the signed-in user's
// project folders, the project's root and additional directories, and those added to the
// conversation. Other accounts' folders and the app-data root's own files (mcp.json, skills,
// plugins, local.db) are left out.
QStringList conversationWorkingDirectories(const QString& appDataRoot, const std::optional<QString>& userId,
                                           const QString& projectRoot, const QStringList& additionalDirectories,
                                           const QStringList& sessionDirectories, PathStyle style = hostPathStyle());
// user_<id>/projects/<project id>/scratchpad under the app-data root; nothing when signed out.
std::optional<QString> projectScratchpadDirectory(const QString& appDataRoot, const std::optional<QString>& userId,
                                                  const QString& projectId, PathStyle style = hostPathStyle());

struct AutoModeDenials {
    int consecutive = 0;
    int total = 0;
    void recordDenial()
    {
        ++consecutive;
        ++total;
    }
    void recordSuccess() { consecutive = 0; }
    void resetAfterPrompt() { consecutive = total = 0; }
};

struct AutoModeDenial {
    QString toolName;
    QString userFacingName;
    QString reason;
    QDateTime time;
};

class AutoModeClassifier;

struct QvPermissionContext {
    PermissionMode mode = PermissionMode::defaultMode;
    WorkingDirSet workingDirectories;
    WorkingDirSet scratchpadDirectories;
    // What the application keeps for this conversation itself (the tool output it spilled, its
    // summary): the bundled questions about the application's state do not hold for them.
    QStringList ownKeptPlaces;
    PermissionRules rules;
    std::optional<PermissionRules> strippedDangerousRules;
    CapabilityContext capabilityContext;
    std::optional<QString> userId;
    QString projectId;
    // Empty switches the shell read-only and path checks off.
    QString workingDirectory;
    QSet<QString> alwaysAllowTools;
    bool shouldAvoidPermissionPrompts = false;
    bool isBypassPermissionsModeAvailable = false;
    bool bypassPermissionsModeDisabled = false;
    bool autoModeActive = false;
    std::shared_ptr<AutoModeClassifier> autoModeClassifier;
    // Shared by every context derived for one conversation.
    std::shared_ptr<AutoModeDenials> autoModeDenials = std::make_shared<AutoModeDenials>();
    std::function<void(const AutoModeDenial&)> onAutoModeDenial;
    std::function<void(bool)> onAutoModeChecking;

    struct Changes {
        std::optional<QSet<QString>> alwaysAllowTools;
        std::optional<bool> autoModeActive;
        std::optional<bool> isBypassPermissionsModeAvailable;
        std::optional<PermissionMode> mode;
        std::optional<PermissionRules> rules;
        std::optional<bool> shouldAvoidPermissionPrompts;
        std::optional<std::optional<PermissionRules>> strippedDangerousRules;
    };
    QvPermissionContext copyWith(const Changes& changes) const;
};

// The session layer of one conversation. Starts empty; changes only through an accepted
// AddRulesUpdate with a session destination; never written to a file.
class SessionRulesController : public QObject {
    Q_OBJECT
public:
    explicit SessionRulesController(QObject* parent = nullptr);
    const PermissionRuleSet& rules() const { return rules_; }
    // Adds the rules of a session AddRulesUpdate, skipping those already in that list; other
    // updates and destinations are ignored. True when the set changed.
    bool apply(const AddRulesUpdate& update);

Q_SIGNALS:
    void changed();

private:
    PermissionRuleSet rules_;
};

// The context an agent's tool call is decided in away from the conversation: auto mode only as
// the conversation has it, nobody asked when avoidPrompts (an ask is refused unless someone
// answers instead), and the agent's own tools allowed below every deny and ask rule.
QvPermissionContext agentWorkerContext(const QvPermissionContext& context, const QSet<QString>& alwaysAllow, bool avoidPrompts);

QString autoRejectMessage(const QString& toolName);
QString dontAskRejectMessage(const QString& toolName);
QString autoModeRejectMessage(const QString& reason);

} // namespace tallisk
