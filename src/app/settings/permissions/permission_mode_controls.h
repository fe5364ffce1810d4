#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class AppSelect;
class AppSettingToggleRow;
class StateContainer;

// "Default", "Plan", "Accept Edits", "Don't Ask", "Auto", "Bypass"; any other text unchanged.
QString permissionDefaultModeLabel(const QString& stored);

// Whether Bypass may be offered as the default mode of new conversations; an empty project id
// is the global layer.
bool canSelectBypassDefault(StateContainer& container, const QString& projectId);

// The risk confirmation for Bypass as a default. True: confirmed, the same account is signed
// in and Bypass is still allowed, so it may be written now.
Task<bool> confirmBypassDefault(QPointer<QWidget> context, StateContainer& container, QString projectId, QString scope);

// Runs the writes of the global mode controls for the screen that owns it. While a write is
// under way the controls keep showing the stored value; a failed write is taken back.
class PermissionModeWriter : public QObject {
    Q_OBJECT
public:
    PermissionModeWriter(StateContainer& container, QWidget* screen);
    ~PermissionModeWriter() override;

    // The stored mode text the select shows ("default" when none is stored).
    QString shownMode() const;
    bool shownUseAutoDuringPlan() const;
    bool isWriting() const { return writing_; }

    void choose(const QString& storedText);
    void setUseAutoDuringPlan(bool on);

Q_SIGNALS:
    void changed();

private:
    Task<void> runChoose(QString storedText);
    Task<void> runPlanToggle(bool on);
    Task<bool> ensureAutoOptIn(QString storedText);
    void failed(const std::exception_ptr& error);

    StateContainer& container_;
    QPointer<QWidget> screen_;
    std::optional<QString> heldMode_;
    std::optional<bool> heldPlanAuto_;
    bool writing_ = false;
    TaskScope scope_;
};

// The default mode of new conversations and, where Auto is available, Auto inside plan mode.
class PermissionDefaultModeControls : public QWidget {
    Q_OBJECT
public:
    PermissionDefaultModeControls(StateContainer& container, PermissionModeWriter* writer, QWidget* parent = nullptr);
    AppSelect* modeSelect() const { return select_; }
    AppSettingToggleRow* planToggle() const { return planToggle_; }

private:
    AppSelect* select_ = nullptr;
    AppSettingToggleRow* planToggle_ = nullptr;
};

} // namespace tallisk
