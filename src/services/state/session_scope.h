#pragma once

#include "query/command_queue.h"
#include "query/read_file_state.h"
#include "services/compact/snip_nudge.h"
#include "services/state/session_cost_accumulator.h"
#include "types/message.h"
#include "types/permission_mode.h"
#include "utils/files/file_history.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_request.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

struct AutoCompactTrackingState {
    int consecutiveFailures = 0;
    void noteFailure() { ++consecutiveFailures; }
};

struct InvokedSkillInfo {
    QString commandName;
    QString skillRoot;
    QString content;
    QDateTime invokedAt;
    std::optional<QString> agentId;
};

// Skills invoked in a conversation, keyed by ":" + command name.
class SessionSkillState {
public:
    void addSkill(const QString& commandName, const QString& skillRoot, const QString& content);
    QHash<QString, InvokedSkillInfo> getInvokedSkillsForAgent() const { return skills_; }

private:
    QHash<QString, InvokedSkillInfo> skills_;
};

void restoreInvokedSkillsFromMessages(const QList<MessagePtr>& messages, SessionSkillState& skills);

struct ComposerPermissionMode {
    bool bypassAvailable = false;
    PermissionMode mode = PermissionMode::defaultMode;
    std::optional<PermissionMode> prePlanMode;
    bool operator==(const ComposerPermissionMode&) const = default;
};

// The state of one conversation that outlives a turn: the permission mode with plan and auto
// mode around it, the session rules, the live permission requests and the per-conversation
// objects every rebuilt driver or tool set shares. UI thread only.
class SessionScope : public QObject {
    Q_OBJECT
public:
    using Gate = std::function<bool()>;

    // accountFolder: the signed-in account's own folder, where the file history is kept.
    explicit SessionScope(QString conversationId, QString accountFolder = {}, QObject* parent = nullptr);
    ~SessionScope() override;

    const QString conversationId;
    QSet<QString> touchedFilePaths;
    std::shared_ptr<SessionRulesController> sessionRules;
    PermissionRequestQueue permissionRequests;
    QSet<QString> sessionDirectories;
    std::optional<ComposerPermissionMode> composerPermissionMode;
    Gate bypassPermissionsGate;
    Gate planAutoModeGate;
    Gate autoModeGate;
    std::function<void()> onPermissionContextChanged;
    std::shared_ptr<AutoModeDenials> autoModeDenials = std::make_shared<AutoModeDenials>();
    bool hasExitedPlanMode = false;
    bool needsPlanModeExitAttachment = false;
    FileHistoryState fileHistory;
    std::shared_ptr<ReadFileState> readFileState = std::make_shared<ReadFileState>();
    std::function<void(std::shared_ptr<PermissionRequest>)> permissionRequestHandler;
    std::shared_ptr<SessionCostAccumulator> costAccumulator = std::make_shared<SessionCostAccumulator>();
    SessionSkillState skillState;
    QSet<QString> discoveredToolNames;
    bool lspRecommendationShown = false;
    std::shared_ptr<CommandQueue> commandQueue = std::make_shared<CommandQueue>();
    // The queue started with prompts a stored draft brought back; they wait for the user.
    bool queueBroughtBack = false;
    QSet<QString> snippedUuids;
    SnipNudgeState snipNudgeState;
    AutoCompactTrackingState autoCompactState;
    QSet<QString> sentSkillNames;
    QSet<QString> activatedConditionalSkills;

    std::optional<PermissionMode> permissionMode() const { return permissionMode_; }
    std::optional<PermissionMode> prePlanMode() const { return prePlanMode_; }
    bool isBypassPermissionsModeAvailable() const { return bypassAvailable_; }
    bool autoModeActive() const { return autoModeActive_; }
    bool isDisposed() const { return disposed_; }

    void initializePermissionMode(PermissionMode mode, bool autoModeActive, bool bypassAvailable);
    // std::logic_error "Cannot transition to auto mode: gate is not enabled" without the gate.
    void changePermissionMode(PermissionMode mode);
    void enterPlanMode();
    void exitPlanMode(std::optional<PermissionMode> mode = std::nullopt);
    void transitionPlanAutoMode();
    void disableBypassPermissions();
    void clearComposerPermissionMode();
    void setPrePlanMode(std::optional<PermissionMode> mode);
    void setSessionMode(std::optional<PermissionMode> mode);
    // Only ever clears the flag.
    void clearAutoModeActive();
    // Only ever offers bypass.
    void makeBypassPermissionsModeAvailable();
    void addSessionDirectories(const QStringList& paths);
    void notifyPermissionContextChanged();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    bool gateSaysNo(const Gate& gate) const { return gate && !gate(); }
    bool autoGateOpen() const { return autoModeGate && autoModeGate(); }

    std::optional<PermissionMode> permissionMode_;
    std::optional<PermissionMode> prePlanMode_;
    bool bypassAvailable_ = false;
    bool autoModeActive_ = false;
    bool disposed_ = false;
    QMetaObject::Connection rulesConnection_;
};

} // namespace tallisk
