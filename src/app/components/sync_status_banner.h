#pragma once

#include "app/components/sync_status.h"

#include <QtWidgets/QWidget>

class QTimer;

namespace tallisk {

class AppElidedLabel;

// Wraps the page area; after 30 s of continuous pending sync work in the foreground it lays a
// small dark banner over the top naming what is still being synchronised.
class SyncStatusBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int delayMs = 30000;

    explicit SyncStatusBanner(QWidget* child, QWidget* parent = nullptr);
    // Every change of the sync state comes through here.
    void setSyncState(const GlobalSyncState& state);
    void setApplicationState(Qt::ApplicationState state);

    static QStringList pendingLabels(const GlobalSyncState& state);
    bool isBannerVisible() const { return visible_; }
    QString bannerText() const;
    const QTimer* delayTimer() const { return timer_; }
    QWidget* banner() const { return banner_; }
    AppElidedLabel* label() const { return text_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void rebuild();
    void startDelay();
    void stopDelay();
    void onDelayElapsed();

    QWidget* child_;
    QWidget* banner_;
    AppElidedLabel* text_;
    QTimer* timer_ = nullptr;
    GlobalSyncState state_;
    bool visible_ = false;
    bool resumed_ = true;
};

} // namespace tallisk
