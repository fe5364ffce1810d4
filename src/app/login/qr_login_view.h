#pragma once

#include "app/login/qr_code_painter.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QLabel;

namespace tallisk {

class AppActionButton;
class DelayTimer;
class LoginChallengeService;
class SpinnerAnimation;
class StateContainer;

enum class QrState { loading, waiting, exchanging, expired, error, exchangeError };

// The 200 px square of the sign-in page that signs this computer in through a device that is
// already signed in: it shows a challenge as a QR code, polls it every 2 s and, once the other
// device has confirmed it, exchanges its token for a session. It never navigates.
class QrLoginView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 200;
    static constexpr int kMargin = 10;
    static constexpr int kPollMs = 2000;
    static constexpr int kMaxFailedPolls = 5;

    explicit QrLoginView(StateContainer& container, QWidget* parent = nullptr);
    ~QrLoginView() override;

    QrState state() const { return state_; }
    const std::optional<QString>& challengeId() const { return challengeId_; }
    int failedPolls() const { return failures_; }
    bool polling() const;

    // "Windows (host)" on Windows; elsewhere the system's name in its place.
    static QString deviceName();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void start();
    void poll();
    Task<void> create();
    Task<void> readOnce(QString id);
    void setState(QrState s);

    std::shared_ptr<LoginChallengeService> service_;
    std::optional<QString> challengeId_;
    QrMatrix code_;
    QrState state_ = QrState::loading;
    DelayTimer* timer_;
    int failures_ = 0;
    bool starting_ = false;
    bool clientGone_ = false;
    SpinnerAnimation* spinner_;
    QWidget* failure_ = nullptr;
    QLabel* failureTitle_ = nullptr;
    QLabel* failureText_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
