#pragma once

#include "types/permission_mode.h"

#include <QtCore/QMetaObject>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;

// "Permissions: {mode}", translated, with the mode's fixed English label.
QString permissionModePillText(PermissionMode mode);

// Above the composer: a capsule with a shield outline and "Permissions: {mode}", shown while the
// mode notice names the composer's conversation and that conversation's mode is known.
class PermissionModeNoticePill : public QWidget {
    Q_OBJECT
public:
    PermissionModeNoticePill(StateContainer& container, std::function<QString()> conversationId,
                             std::function<bool()> enabled, QWidget* parent = nullptr);
    ~PermissionModeNoticePill() override;

    const QString& label() const { return label_; }
    // Follows the composer's conversation and the notice.
    void refresh();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void bindMode(const QString& conversationId);

    StateContainer& container_;
    std::function<QString()> conversationId_;
    std::function<bool()> enabled_;
    QString boundId_;
    bool bound_ = false;
    QMetaObject::Connection modeConnection_;
    QString label_;
};

} // namespace tallisk
