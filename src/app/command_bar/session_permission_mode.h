#pragma once

#include "services/state/session_scope.h"
#include "types/permission_mode.h"
#include "utils/async/task.h"
#include "utils/settings/trusted_auto_permission_settings.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {



// "Default", "Accept Edits", "Bypass", "Plan", "Don't Ask", "Auto".
QString permissionModeLabel(PermissionMode mode);
// The mode the cycle shortcut moves to; it never needs a confirmation.
PermissionMode nextPermissionMode(const SessionScope& scope);

extern const char kBypassConfirmTitle[];
extern const char kBypassConfirmBody[];
extern const char kAutoConfirmTitle[];
extern const char kAutoConfirmBody[];

// The settings a conversation's first mode is prepared from.
struct PermissionModeSettings {
    QString defaultMode = QStringLiteral("default");
    // The user's, the project's or the managed settings disable bypass mode.
    bool bypassDisabled = false;
    TrustedAutoPermissionSettings trusted;
};

// What the mode actions need beyond the conversation's scope; the composition root fills it
// from the settings providers, the feature flags and the permission update applier.
class PermissionModeEnvironment {
public:
    virtual ~PermissionModeEnvironment() = default;
    virtual bool isDesktop() const = 0;
    virtual bool flagOn(const QString& key) const = 0;
    // Resolves the conversation's project and waits for the first values of its settings.
    virtual Task<PermissionModeSettings> loadSettings(QString conversationId) = 0;
    // The same settings as they are now (the availability checks read them anew).
    virtual PermissionModeSettings currentSettings(const QString& conversationId) const = 0;
    // Writes permissions.autoModeOptIn = true into the user settings and waits for the write.
    virtual Task<void> optInToAutoMode() = 0;
    // Applies a session-destination mode update to the conversation.
    virtual Task<void> applyMode(QString conversationId, PermissionMode mode) = 0;
    virtual void bindPermissionSubscriptions(const QString& conversationId) = 0;
};

// Asks with the two buttons "Cancel" and "I understand, enable it"; a dismissal is a no.
Task<bool> confirmPermissionModeChange(QWidget* context, QString title, QString body);

// Prepares one conversation's first mode, lists the modes offered and switches between them,
// asking before Bypass and Auto are first enabled.
class SessionPermissionModeActions {
public:
    using CurrencyCheck = std::function<bool()>;

    SessionPermissionModeActions(SessionScope& scope, QString conversationId, CurrencyCheck isCurrent,
                                 PermissionModeEnvironment& environment);

    SessionScope& scope() const { return *scope_; }
    const QString& conversationId() const { return conversationId_; }
    bool isCurrent() const { return isCurrent_ && isCurrent_(); }
    bool isPrepared() const { return prepared_; }

    QList<PermissionMode> options() const;
    Task<void> prepare();
    Task<bool> select(QWidget* context, PermissionMode mode);

private:
    void installChecks();

    QPointer<SessionScope> scope_;
    QString conversationId_;
    CurrencyCheck isCurrent_;
    PermissionModeEnvironment* env_;
    bool desktop_;
    bool prepared_ = false;
};

// The list of modes in the permission dock.
class SessionPermissionModePanel : public QWidget {
    Q_OBJECT
public:
    SessionPermissionModePanel(QList<PermissionMode> options, std::optional<PermissionMode> current, bool enabled,
                               QWidget* parent = nullptr);

Q_SIGNALS:
    void modeSelected(PermissionMode mode);
};

// Shift+Tab without Control, Meta or Alt.
bool isPermissionCycleKey(const QKeyEvent& key);

// Shift+Tab (without Control, Meta or Alt) in the watched field runs the cycle and is consumed.
class PermissionCycleShortcut : public QObject {
    Q_OBJECT
public:
    PermissionCycleShortcut(QWidget* field, std::function<void()> onCycle);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onCycle_;
};

} // namespace tallisk
