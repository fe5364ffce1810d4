#pragma once

#include "app/app_update.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;

namespace tallisk {

class AppActionButton;
class AppDialogRoute;

struct AppUpdateDialogOptions {
    bool allowIgnore = false;
    bool autoStart = false;
};

// The shell's quit, which the dialog calls once the installer helper has taken over.
void setAppUpdateQuit(std::function<void()> quit);

// The body of the update dialog: one offered version, its download and hand-off.
class AppUpdateDialog : public QWidget {
    Q_OBJECT
public:
    enum class Phase { idle, downloading, installing, error };

    AppUpdateDialog(AppUpdateInfo info, std::function<void()> onClear, std::function<void(bool)> onUpdating,
                    AppUpdateDialogOptions options, QWidget* parent = nullptr);
    ~AppUpdateDialog() override;

    Phase phase() const { return phase_; }
    void start();
    // Stops a running download; what it wrote is removed.
    void cancel();
    void setRoute(AppDialogRoute* route);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Task<void> run();
    void refresh();
    void close();

    AppUpdateInfo info_;
    std::function<void()> onClear_;
    std::function<void(bool)> onUpdating_;
    AppUpdateDialogOptions options_;
    Phase phase_ = Phase::idle;
    double progress_ = 0;
    std::exception_ptr failure_;
    AppDialogRoute* route_ = nullptr;
    QLabel* status_;
    QLabel* detail_;
    QProgressBar* bar_;
    AppActionButton* skip_;
    AppActionButton* later_;
    AppActionButton* update_;
    AppActionButton* cancel_;
    struct Running;
    std::unique_ptr<Running> running_;
};

// Shows the update dialog, or, when one is open, waits for that one instead.
Task<void> showAppUpdateDialog(QWidget* context, AppUpdateInfo info, std::function<void()> onClear,
                               std::function<void(bool)> onUpdating, AppUpdateDialogOptions options = {});
// Whether an update dialog is open.
bool appUpdateDialogOpen();

class AppUpdateCoordinator;
// A check the user asked for (About, Help): a toast when up to date, when it failed or when this
// build has no update site to ask, the update dialog when there is one. Nothing while busy.
Task<void> checkForAppUpdate(QWidget* context, std::shared_ptr<AppUpdateCoordinator> coordinator);
// The dialog of the update already noticed; nothing without a notice or while busy.
Task<void> showNoticedAppUpdate(QWidget* context, std::shared_ptr<AppUpdateCoordinator> coordinator);

} // namespace tallisk
