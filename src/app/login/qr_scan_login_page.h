#pragma once

#include "utils/async/task_scope.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QVariantAnimation;

namespace tallisk {

class LoginChallengeService;
class QrCodeScanner;
class StateContainer;

// The scan window of the overlay for an area: a square of 0.66 × the shorter side, centred at
// half the width and 0.44 × the height.
QRectF qrScanWindow(const QSizeF& area);

// The confirming side of QR sign-in: reads the code another computer shows, asks the user to
// confirm that computer's name, and confirms the challenge for the signed-in account.
class QrScanLoginPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kScanlineMs = 2200;
    static constexpr int kRescanDelayMs = 1500;

    explicit QrScanLoginPage(StateContainer& container, QWidget* parent = nullptr);
    ~QrScanLoginPage() override;

    bool busy() const { return busy_; }
    bool paused() const { return paused_; }
    bool cameraFailed() const { return cameraFailed_; }
    double scanlineValue() const;
    bool scanlineRunning() const;
    QrCodeScanner* scanner() const { return scanner_.get(); }
    QWidget* overlay() const { return overlay_; }

private:
    void onDetect(const QList<std::optional<QString>>& codes);
    Task<void> handle(QString challengeId);
    Task<bool> confirm(QString deviceName);
    Task<void> toastThenRescan(QString message);
    void resumeScan();
    void startCamera();
    void stopCamera();
    void retryCamera();
    void close();

    std::shared_ptr<LoginChallengeService> service_;
    std::unique_ptr<QrCodeScanner> scanner_;
    QVariantAnimation* scanline_;
    QWidget* overlay_ = nullptr;
    QWidget* cameraError_ = nullptr;
    bool busy_ = false;
    bool paused_ = false;
    bool cameraFailed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
