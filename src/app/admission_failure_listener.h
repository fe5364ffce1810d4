#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>

class QWidget;

namespace tallisk {

class AppDialogRoute;
class DesktopSessionAdmissionCoordinator;

// When the account cannot be held by this instance, says why in a dialog that cannot be
// dismissed and then quits.
class AdmissionFailureListener : public QObject {
    Q_OBJECT
public:
    AdmissionFailureListener(DesktopSessionAdmissionCoordinator* coordinator, QWidget* window, std::function<void()> quit,
                             QObject* parent = nullptr);
    ~AdmissionFailureListener() override;

    AppDialogRoute* dialog() const;

private:
    void check();
    void showWhenReady();

    DesktopSessionAdmissionCoordinator* coordinator_;
    QPointer<QWidget> window_;
    std::function<void()> quit_;
    QPointer<AppDialogRoute> dialog_;
    bool scheduled_ = false;
};

} // namespace tallisk
